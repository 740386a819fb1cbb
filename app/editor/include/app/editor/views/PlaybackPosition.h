#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// What the editor views read of the player: its position in seconds and when it moves. The workspace
// binds the real player; tests move a stand-in.

namespace kivo::editor {

class PlaybackPosition : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual double position() const = 0;

signals:
    void positionChanged(double position);
};

// A position set by hand: the workspace's stand-in before a player exists, and tests.
class ManualPlaybackPosition final : public PlaybackPosition {
    Q_OBJECT

public:
    using PlaybackPosition::PlaybackPosition;

    double position() const override { return position_; }
    void setPosition(double position) {
        if (position == position_)
            return;
        position_ = position;
        emit positionChanged(position);
    }

private:
    double position_ = 0;
};

// Follows any player with `double position() const` and a `positionChanged(double)` signal, such as the
// workspace's local media player, without the views depending on the player's library.
template <typename Player>
class PlayerPlaybackPosition final : public PlaybackPosition {
public:
    explicit PlayerPlaybackPosition(Player& player, QObject* parent = nullptr) : PlaybackPosition(parent), player_(player) {
        connect(&player, &Player::positionChanged, this, [this](double position) { emit positionChanged(position); });
    }

    double position() const override { return player_.position(); }

private:
    Player& player_;
};

} // namespace kivo::editor
