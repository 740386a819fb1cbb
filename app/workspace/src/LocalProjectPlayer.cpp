/*
 * Adapts the platform's media player to the ProjectPlayer interface that the workspace code uses.
 * Commands go down to the wrapped player, while its changes come back up in two ways: as Qt
 * signals tied to the signals of this object, and as position and failure hooks. The wrapper owns
 * the player, so both end together, and the factory at the end is the way to make one.
 */
#include "app/workspace/ProjectPlayer.h"

#include "app/platform/LocalMediaPlayer.h"

#include <QUrl>

namespace kivo::workspace {

namespace {

// The page's LocalMediaPlayer as a ProjectPlayer: calls pass through, state signals and hooks are forwarded.
class LocalProjectPlayer final : public ProjectPlayer {
public:
    // The raw pointer is taken from the member, because the parameter is empty once it has been
    // moved.
    explicit LocalProjectPlayer(std::unique_ptr<platform::LocalMediaPlayer> player) : player_(std::move(player)) {
        auto* local = player_.get();
        connect(local, &platform::LocalMediaPlayer::isPlayingChanged, this, &ProjectPlayer::isPlayingChanged);
        connect(local, &platform::LocalMediaPlayer::isPreparingAudioChanged, this,
                &ProjectPlayer::isPreparingAudioChanged);
        connect(local, &platform::LocalMediaPlayer::positionChanged, this, &ProjectPlayer::positionChanged);
        connect(local, &platform::LocalMediaPlayer::durationChanged, this, &ProjectPlayer::durationChanged);
        connect(local, &platform::LocalMediaPlayer::volumeChanged, this, &ProjectPlayer::volumeChanged);
        connect(local, &platform::LocalMediaPlayer::frameChanged, this, &ProjectPlayer::frameChanged);
        // The outer hook is looked up on each call, so an owner can set, replace or clear
        // onPosition after construction and the change takes effect at once.
        local->onPosition = [this](double position) {
            if (onPosition)
                onPosition(position);
        };
        // Callers of ProjectPlayer get only the localized text of a failure, which keeps the
        // platform's error type out of the interface.
        local->onFailure = [this](const platform::MediaPlaybackError& failure) {
            if (onFailure)
                onFailure(failure.localizedDescription());
        };
    }

    // The hooks capture this, so they are emptied and the signals cut before the members are
    // destroyed. Otherwise the player could report into a half-destroyed wrapper while it is being
    // torn down itself.
    ~LocalProjectPlayer() override {
        player_->onPosition = {};
        player_->onFailure = {};
        disconnect(player_.get(), nullptr, this, nullptr);
    }

    bool isPlaying() const override { return player_->isPlaying(); }
    bool isPreparingAudio() const override { return player_->isPreparingAudio(); }
    double position() const override { return player_->position(); }
    double duration() const override { return player_->duration(); }
    double volume() const override { return player_->volume(); }
    void setVolume(double volume) override { player_->setVolume(volume); }

    QCoro::Task<void> load(std::filesystem::path file, media::MediaInfo info, bool showsEmbeddedSubtitles,
                           base::CancellationToken token) override {
        // The interface speaks in file paths and the player in URLs, so the path is converted
        // here.
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
        return player_->load(url, std::move(info), showsEmbeddedSubtitles, std::move(token));
    }
    QCoro::Task<void> prepare(double at, base::CancellationToken token) override {
        return player_->prepare(at, std::move(token));
    }
    // Unlike the overload above, this one also passes on which audio track to play and the list it
    // comes from.
    QCoro::Task<void> prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks, double at,
                              base::CancellationToken token) override {
        return player_->prepare(std::move(track), std::move(tracks), at, std::move(token));
    }
    QCoro::Task<void> seek(double to, base::CancellationToken token) override {
        return player_->seek(to, std::move(token));
    }
    void play() override { player_->play(); }
    void pause() override { player_->pause(); }
    void close() override { player_->close(); }
    void attach(QWidget* host) override { player_->attach(host); }
    std::shared_ptr<const QImage> latestFrame() const override { return player_->latestFrame(); }
    // The pointer is borrowed: the wrapper keeps ownership, and the pointer is valid only as long
    // as the wrapper lives.
    platform::LocalMediaPlayer* localPlayer() const override { return player_.get(); }

private:
    std::unique_ptr<platform::LocalMediaPlayer> player_;
};

} // namespace

// Takes over the given player, or makes a default one when it gets null, so the wrapper can use
// player_ without testing it.
std::unique_ptr<ProjectPlayer> makeLocalProjectPlayer(std::unique_ptr<platform::LocalMediaPlayer> player) {
    if (!player)
        player = std::make_unique<platform::LocalMediaPlayer>();
    return std::make_unique<LocalProjectPlayer>(std::move(player));
}

} // namespace kivo::workspace
