#pragma once

// The export module's service in the app model's exports slot.

#include "app/shell/Services.h"

#include "app/export/SubtitleExports.h"

#include <memory>

namespace kivo::app {

class SubtitleExportsService final : public shell::SubtitleExports {
    Q_OBJECT

public:
    // Starts nothing and reads nothing: the first owner switch does the recovery.
    explicit SubtitleExportsService(library::MediaLibrary& library, QObject* parent = nullptr);

    exports::SubtitleExports& exports() const { return *exports_; }

    bool isExporting() const override { return exports_->isExporting(); }
    QCoro::Task<void> setOwner(std::optional<QString> owner) override;

private:
    std::unique_ptr<exports::SubtitleExports> exports_;
};

} // namespace kivo::app
