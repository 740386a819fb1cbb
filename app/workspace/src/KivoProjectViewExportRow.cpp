/*
 * Builds the export row as a stack of pages and keeps the one on show in step with the project's
 * export. makeExportRow() adds the pages in the order exportPage() numbers them, and
 * refreshExportRow() picks one, putting an export on its way before the stored record. The export
 * service's progress and failure text arrive separately, through two state readers that write
 * straight into their widgets.
 */
#include "app/workspace/KivoProjectView.h"

#include "app/export/SubtitleExports.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include "ProjectViewSupport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>

namespace kivo::workspace {

namespace {

// The page index of the export row for a record's status.
int exportPage(const std::string& status) {
    // The numbers must match the order in which makeExportRow() adds its pages. For example,
    // "interrupted" gives 2, the page with Retry that "failed" also uses, while an unknown status
    // falls through to 3, which is blank.
    if (status == "running")
        return 0;
    if (status == "completed")
        return 1;
    if (status == "failed" || status == "interrupted")
        return 2;
    return 3;
}

} // namespace

QWidget* KivoProjectView::makeExportRow() {
    exportRow_ = new SurfaceFrame(12, this);
    exportRow_->setObjectName(QStringLiteral("exportRow"));
    auto* outer = new QHBoxLayout(exportRow_);
    outer->setContentsMargins(12, 12, 12, 12);
    exportPages_ = new QStackedWidget(exportRow_);
    exportPages_->setObjectName(QStringLiteral("exportRowPages"));
    outer->addWidget(exportPages_);

    // Each call appends a page, so the order of the calls below fixes the indexes 0 to 3. Widgets
    // created with the stack as parent move to the page when its row layout takes them.
    auto page = [this](const QString& name) {
        auto* widget = new QWidget(exportPages_);
        widget->setObjectName(name);
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(0, 0, 0, 0);
        exportPages_->addWidget(widget);
        return row;
    };

    QHBoxLayout* running = page(QStringLiteral("exportRunning"));
    auto* exporting = new QLabel(tr("Exporting…"), exportPages_);
    exporting->setTextFormat(Qt::PlainText);
    running->addWidget(exporting);
    exportProgress_ = new QProgressBar(exportPages_);
    exportProgress_->setObjectName(QStringLiteral("exportProgress"));
    exportProgress_->setRange(0, 1000);
    exportProgress_->setTextVisible(false);
    exportProgress_->setFixedWidth(180);
    exportProgress_->setAccessibleName(tr("Exporting…"));
    running->addWidget(exportProgress_);
    auto* cancel = new QPushButton(tr("Cancel"), exportPages_);
    cancel->setObjectName(QStringLiteral("exportCancelButton"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (startingExport_) {
            // Still flushing: the export never starts.
            ++exportChoice_;
            // Cleared before the redraw, because exportBusy() counts this flag and would keep the
            // running page up.
            startingExport_ = false;
            refreshExportRow();
        }
        if (services_.exports)
            services_.exports->cancel(id_);
    });
    running->addWidget(cancel);
    running->addStretch(1);

    QHBoxLayout* completed = page(QStringLiteral("exportCompleted"));
    auto* check = new QLabel(exportPages_);
    shell::showIcon(check, QStringLiteral("workspace-checkmark-circle"), 16, primaryText);
    shell::hideFromAccessibility(check);
    completed->addWidget(check);
    auto* ready = new QLabel(tr("Export ready"), exportPages_);
    ready->setTextFormat(Qt::PlainText);
    ready->setObjectName(QStringLiteral("exportReadyText"));
    completed->addWidget(ready);
    auto* save = new QPushButton(tr("Save as…"), exportPages_);
    save->setObjectName(QStringLiteral("exportSaveButton"));
    connect(save, &QPushButton::clicked, this, [this] {
        // A press that reaches the button after another export was chosen saves nothing of the one before.
        if (!exportBusy())
            controller_->saveExport();
    });
    completed->addWidget(save);
    completed->addStretch(1);

    QHBoxLayout* failed = page(QStringLiteral("exportFailed"));
    exportFailedText_ = new QLabel(exportPages_);
    exportFailedText_->setObjectName(QStringLiteral("exportFailedText"));
    exportFailedText_->setTextFormat(Qt::PlainText);
    failed->addWidget(exportFailedText_);
    auto* retry = new QPushButton(tr("Retry"), exportPages_);
    retry->setObjectName(QStringLiteral("exportRetryButton"));
    connect(retry, &QPushButton::clicked, this, [this] {
        if (services_.exports && controller_->model().canBeginWork())
            (void)services_.exports->retry(id_);
    });
    failed->addWidget(retry);
    failed->addStretch(1);

    QHBoxLayout* other = page(QStringLiteral("exportOther"));
    other->addStretch(1);

    if (services_.exports) {
        // The readers write to widgets that must already exist: exportProgress_ was made above,
        // and exportFailure_ by the constructor before this call.
        progressReader_ = std::make_unique<async::StateReader<double>>(
            services_.exports->progressStates().state(id_), [this](const double& value) {
                // The fraction is clamped before it is scaled to the bar's range, so 0.4256 shows
                // as 426 and 1.2 as 1000.
                exportProgress_->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 1000)));
            });
        failureReader_ = std::make_unique<async::StateReader<std::optional<std::string>>>(
            services_.exports->failureStates().state(id_), [this](const std::optional<std::string>& text) {
                exportFailure_->setText(text ? plain(*text) : QString());
                exportFailure_->setVisible(text.has_value());
            });
    }
    exportRow_->setVisible(false);
    return exportRow_;
}

// The flag covers the time between choosing an export and the service having work for it; without
// an export service only the flag counts.
bool KivoProjectView::exportBusy() const {
    return startingExport_ || (services_.exports && services_.exports->hasWork(id_));
}

void KivoProjectView::refreshExportRow() {
    const auto& project = controller_->project();
    // Only a starting export sets the bar to zero. Once the service has work, the progress reader
    // drives the bar, and a reset on each refresh would throw it back.
    if (exportBusy()) {
        // Until the new record is written the row shows the export on its way, never the one before.
        if (startingExport_)
            exportProgress_->setValue(0);
        exportPages_->setCurrentIndex(exportPage("running"));
        exportRow_->setVisible(true);
        return;
    }
    if (!project || !project->localExport) {
        exportRow_->setVisible(false);
        return;
    }
    const library::LocalSubtitleExport& record = *project->localExport;
    // A hidden row counts as page -1, so its appearance is a change too. A refresh that finds page
    // 1 before and after stays silent, while going from 0 to 1 is announced.
    const int before = exportRow_->isVisible() ? exportPages_->currentIndex() : -1;
    exportPages_->setCurrentIndex(exportPage(record.status));
    // Set before the announcement below, which reads this label's text.
    exportFailedText_->setText(record.failure ? plain(*record.failure) : tr("Export interrupted"));
    exportRow_->setVisible(true);
    // The row's news, told to a screen reader as the eye sees it change.
    if (exportPages_->currentIndex() != before) {
        // The label sits inside a page, and findChild reaches it because it searches all
        // descendants. Changes to the running or blank page are not announced.
        if (auto* ready = exportPages_->findChild<QLabel*>(QStringLiteral("exportReadyText"));
            ready && exportPages_->currentIndex() == exportPage("completed"))
            shell::announce(ready, ready->text());
        else if (exportPages_->currentIndex() == exportPage("failed"))
            shell::announce(exportFailedText_, exportFailedText_->text());
    }
}

} // namespace kivo::workspace
