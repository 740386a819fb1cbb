/*
 * Adapts the system translation model to the page interface that the live view is built on. Reads
 * and commands go straight to the model and nothing is cached here, so the model stays the single
 * source of state. In the other direction, three of its signals are merged into one, so a listener
 * learns that something changed but not what. The model is held by reference and must outlive any
 * use of this object.
 */
#include "app/live-audio/KivoSystemTranslation.h"
#include "app/live-audio/SystemTranslationPageModel.h"

namespace kivo::live_audio {

SystemTranslationPageModel::SystemTranslationPageModel(KivoSystemTranslation& model, QObject* parent)
    : LivePageModel(parent), model_(model) {
    // Passing `this` as the receiver ends these signal-to-signal connections when the page model
    // is destroyed.
    connect(&model, &KivoSystemTranslation::changed, this, &LivePageModel::changed);
    connect(&model, &KivoSystemTranslation::errorChanged, this, &LivePageModel::changed);
    connect(&model, &KivoSystemTranslation::floatingPresentedChanged, this, &LivePageModel::changed);
}

bool SystemTranslationPageModel::active() const { return model_.active(); }
bool SystemTranslationPageModel::connecting() const { return model_.connecting(); }
bool SystemTranslationPageModel::stopping() const { return model_.stopping(); }
bool SystemTranslationPageModel::isFloatingPresented() const { return model_.isFloatingPresented(); }
std::optional<QString> SystemTranslationPageModel::error() const { return model_.error(); }
LiveCueList& SystemTranslationPageModel::cues() const { return model_.cues(); }
QString SystemTranslationPageModel::source() const { return model_.source(); }
QString SystemTranslationPageModel::target() const { return model_.target(); }
void SystemTranslationPageModel::setSource(const QString& code) { model_.setSource(code); }
void SystemTranslationPageModel::setTarget(const QString& code) { model_.setTarget(code); }
void SystemTranslationPageModel::start() { model_.start(); }
QCoro::Task<void> SystemTranslationPageModel::stop() { return model_.stop(); }
void SystemTranslationPageModel::toggleFloatingSubtitles() { model_.toggleFloatingSubtitles(); }
void SystemTranslationPageModel::exportSubtitles() { model_.exportSubtitles(); }

} // namespace kivo::live_audio
