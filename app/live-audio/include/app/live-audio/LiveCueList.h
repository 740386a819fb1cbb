#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "media/subtitles/SubtitleCue.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::live_audio {

// The live cues of one run, in the order each sentence id first arrived. Every change is announced as
// rows inserted, changed or removed (each with an "about to" signal first, so a list model can follow
// it), never as a reset, so views keep their scroll position and selection.
class LiveCueList : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t capacity = 2000;

    explicit LiveCueList(QObject* parent = nullptr);

    int size() const noexcept { return static_cast<int>(cues_.size()); }
    bool empty() const noexcept { return cues_.empty(); }
    const media::SubtitleCue& at(int row) const { return cues_.at(static_cast<std::size_t>(row)); }
    std::optional<media::SubtitleCue> last() const;
    std::vector<media::SubtitleCue> all() const { return {cues_.begin(), cues_.end()}; }
    // The row of the cue with this id, or -1.
    int rowOf(const std::string& id) const;
    // A number that is new whenever the cue in `row` changes, so a view can keep what it derives from it.
    std::uint64_t stamp(int row) const { return stamps_.at(static_cast<std::size_t>(row)); }

    // Replaces the cue with the same id in place, else appends it; then drops the oldest cues beyond
    // the capacity. Returns the cue's row afterwards.
    int apply(media::SubtitleCue cue);
    void clear();

signals:
    void rowsAboutToBeInserted(int first, int last);
    void rowsInserted(int first, int last);
    void rowsAboutToBeRemoved(int first, int last);
    void rowsRemoved(int first, int last);
    void rowChanged(int row);
    // After every change of the list, once its signals above went out.
    void cuesChanged();

private:
    void removeFront(std::size_t count);

    std::deque<media::SubtitleCue> cues_;
    std::deque<std::uint64_t> stamps_; // beside cues_, row for row
    std::uint64_t lastStamp_ = 0;
    // Id to arrival number; a cue's row is its number minus the number of the front cue.
    std::unordered_map<std::string, std::uint64_t> numbers_;
    std::uint64_t frontNumber_ = 0;
};

} // namespace kivo::live_audio
