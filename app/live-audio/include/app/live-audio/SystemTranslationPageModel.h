#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/live-audio/LivePageModel.h"

namespace kivo::live_audio {

class KivoSystemTranslation;

// The page model over the application's live translation model.
class SystemTranslationPageModel final : public LivePageModel {
    Q_OBJECT

public:
    explicit SystemTranslationPageModel(KivoSystemTranslation& model, QObject* parent = nullptr);

    bool active() const override;
    bool connecting() const override;
    bool stopping() const override;
    bool isFloatingPresented() const override;
    std::optional<QString> error() const override;
    LiveCueList& cues() const override;
    QString source() const override;
    QString target() const override;
    void setSource(const QString& code) override;
    void setTarget(const QString& code) override;
    void start() override;
    QCoro::Task<void> stop() override;
    void toggleFloatingSubtitles() override;
    void exportSubtitles() override;

private:
    KivoSystemTranslation& model_;
};

} // namespace kivo::live_audio
