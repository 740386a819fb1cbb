/*
 * Keeps the live subtitles in arrival order, up to capacity, with signals that let a model follow
 * insertions and removals. numbers_ maps a cue id to a running number that stays the same while
 * older cues are dropped; subtracting frontNumber_ gives the present row. Cues and stamps are
 * added and removed together, so a row means the same cue in both.
 */
#include "app/live-audio/LiveCueList.h"

namespace kivo::live_audio {

LiveCueList::LiveCueList(QObject* parent) : QObject(parent) {}

std::optional<media::SubtitleCue> LiveCueList::last() const {
    if (cues_.empty())
        return std::nullopt;
    return cues_.back();
}

int LiveCueList::rowOf(const std::string& id) const {
    const auto found = numbers_.find(id);
    if (found == numbers_.end())
        return -1;
    // With frontNumber_ at 3, a stored number of 5 means row 2.
    return static_cast<int>(found->second - frontNumber_);
}

int LiveCueList::apply(media::SubtitleCue cue) {
    const int existing = rowOf(cue.id);
    if (existing >= 0) {
        cues_[static_cast<std::size_t>(existing)] = std::move(cue);
        // A new stamp makes LiveCueDelegate measure the replaced cue again.
        stamps_[static_cast<std::size_t>(existing)] = ++lastStamp_;
        emit rowChanged(existing);
        emit cuesChanged();
        return existing;
    }
    const int row = size();
    emit rowsAboutToBeInserted(row, row);
    numbers_.emplace(cue.id, frontNumber_ + cues_.size());
    cues_.push_back(std::move(cue));
    stamps_.push_back(++lastStamp_);
    emit rowsInserted(row, row);
    emit cuesChanged();
    if (cues_.size() <= capacity)
        return row;
    const std::size_t excess = cues_.size() - capacity;
    removeFront(excess);
    emit cuesChanged();
    // With one cue over capacity, the new cue moves up one row, and the returned index follows.
    return row - static_cast<int>(excess);
}

void LiveCueList::clear() {
    if (cues_.empty())
        return;
    removeFront(cues_.size());
    emit cuesChanged();
}

void LiveCueList::removeFront(std::size_t count) {
    // Needs a count of at least one; zero would announce rows 0 to -1.
    const int lastRow = static_cast<int>(count) - 1;
    emit rowsAboutToBeRemoved(0, lastRow);
    for (std::size_t i = 0; i < count; ++i) {
        numbers_.erase(cues_.front().id);
        cues_.pop_front();
        stamps_.pop_front();
        ++frontNumber_;
    }
    emit rowsRemoved(0, lastRow);
}

} // namespace kivo::live_audio
