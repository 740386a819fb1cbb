#include "app/shell/KivoRoot.h"

#include "app/shell/KivoModel.h"
#include "app/ui/Accessibility.h"
#include "app/ui/KivoWordmark.h"
#include "app/shell/LibraryView.h"
#include "app/ui/SidebarButton.h"
#include "app/ui/Theme.h"
#include "app/shell/UpdateStatusView.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace kivo::shell {

namespace {

// The sidebar column: a faint fill and a hairline towards the detail column.
class SidebarPanel : public QWidget {
public:
    explicit SidebarPanel(QWidget* parent) : QWidget(parent) {
        connect(&Theme::instance(), &Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const ThemeColors& colors = Theme::colors();
        QPainter painter(this);
        painter.fillRect(rect(), Theme::scheme() == ColorScheme::dark ? QColor::fromRgbF(0.1, 0.1, 0.1)
                                                                      : QColor::fromRgbF(0.93, 0.93, 0.93));
        painter.fillRect(QRect(width() - 1, 0, 1, height()), colors.border);
    }
};

} // namespace

KivoRoot::KivoRoot(KivoModel& model, PageFactories pages, QWidget* parent)
    : QStackedWidget(parent), model_(model), pages_(std::move(pages)) {
    setObjectName(QStringLiteral("root"));
    if (!pages_.signIn || !pages_.account || !pages_.live || !pages_.project)
        throw std::invalid_argument("KivoRoot needs all four page factories");

    // The canvas alone while the stored account is read; the pages are made when first shown.
    starting_ = new QWidget(this);
    starting_->setObjectName(QStringLiteral("page.starting"));
    addWidget(starting_);

    alert_ = new QMessageBox(this);
    alert_->setObjectName(QStringLiteral("alert"));
    alert_->setIcon(QMessageBox::Warning);
    alert_->setWindowTitle(tr("Error"));
    alert_->setTextFormat(Qt::PlainText);
    alert_->setStandardButtons(QMessageBox::Ok);
    alert_->button(QMessageBox::Ok)->setObjectName(QStringLiteral("alert.ok"));
    // The style's stock icon does not belong on the app's own buttons.
    alert_->button(QMessageBox::Ok)->setIcon(QIcon());
    alert_->setWindowModality(Qt::WindowModal);
    // However the alert goes away, every error text is cleared.
    connect(alert_, &QDialog::finished, this, &KivoRoot::clearErrors);

    UserViewModel& account = model_.account();
    connect(&account, &UserViewModel::userChanged, this, &KivoRoot::showSignedInState);
    connect(&account, &UserViewModel::errorChanged, this, &KivoRoot::refreshAlert);
    connect(&model_, &KivoModel::errorChanged, this, &KivoRoot::refreshAlert);
    connect(&model_.library(), &ProjectLibrary::errorAssigned, this, [this](const std::optional<QString>& text) {
        if (text)
            model_.setError(*text);
        refreshAlert();
    });
    connect(&model_, &KivoModel::selectionChanged, this, [this] {
        // Every change of page, from wherever it comes, ends live video and closes the open project.
        model_.live().stop();
        model_.setOpened(std::nullopt);
        refreshSidebar();
        refreshDetail();
    });
    connect(&model_, &KivoModel::openedChanged, this, &KivoRoot::refreshDetail);

    showSignedInState();
    refreshAlert();
    // While the stored account is read (the secret store takes a while) this thread waits: the signed-in
    // pages are made, styled and laid out meanwhile, so that showing them once the account is known only
    // swaps pages. Nothing of them shows before that.
    if (!account.isResolved())
        QTimer::singleShot(0, this, &KivoRoot::prepareSignedInPages);
}

void KivoRoot::prepareSignedInPages() {
    if (model_.account().isResolved())
        return;
    QWidget* split = splitPage();
    refreshSidebar();
    refreshDetail();
    split->ensurePolished();
    split->resize(size());
    if (QLayout* layout = split->layout())
        layout->activate();
}

QWidget* KivoRoot::makeSplit() {
    auto* split = new QWidget(this);
    split->setObjectName(QStringLiteral("split"));
    auto* row = new QHBoxLayout(split);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new SidebarPanel(split);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(190);
    sidebar->setMaximumWidth(250);
    sidebar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* wordmark = new KivoWordmark(true, sidebar);
    auto* wordmarkBox = new QVBoxLayout;
    wordmarkBox->setContentsMargins(18, 18, 18, 0);
    wordmarkBox->addWidget(wordmark);
    column->addLayout(wordmarkBox);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(12, 0, 12, 0);
    buttons->setSpacing(4);
    const std::vector<std::tuple<QString, QString, QString>> items = {
        {tr("Home"), QStringLiteral("home"), QStringLiteral("house")},
        {tr("Videos"), QStringLiteral("videos"), QStringLiteral("play-rectangle")},
        {tr("Account"), QStringLiteral("account"), QStringLiteral("person-circle")},
    };
    for (const auto& [title, page, icon] : items) {
        auto* button = new SidebarButton(title, icon, sidebar);
        button->setObjectName(QStringLiteral("sidebar.") + page);
        connect(button, &QAbstractButton::clicked, this, [this, page = page] { selectPage(page); });
        buttons->addWidget(button);
        sidebarButtons_.emplace_back(page, button);
    }
    column->addLayout(buttons);
    column->addStretch(1);
    auto* updatesBox = new QVBoxLayout;
    updatesBox->setContentsMargins(14, 14, 14, 14);
    updatesBox->addWidget(new UpdateStatusView(model_.updates(), true, sidebar));
    column->addLayout(updatesBox);
    row->addWidget(sidebar, 0);

    detail_ = new QWidget(split);
    detail_->setObjectName(QStringLiteral("detail"));
    detail_->setAutoFillBackground(true); // the canvas colour, from the palette's window role
    detail_->setBackgroundRole(QPalette::Window);
    auto* detailLayout = new QVBoxLayout(detail_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(detail_, 1);
    return split;
}

QWidget* KivoRoot::signInPage() {
    if (!signIn_) {
        signIn_ = pages_.signIn(model_, this);
        addWidget(signIn_);
    }
    return signIn_;
}

QWidget* KivoRoot::splitPage() {
    if (!split_) {
        split_ = makeSplit();
        addWidget(split_);
    }
    return split_;
}

void KivoRoot::showSignedInState() {
    if (!model_.account().isResolved()) {
        setCurrentWidget(starting_);
        return;
    }
    if (!model_.account().isSignedIn()) {
        setCurrentWidget(signInPage());
        return;
    }
    QWidget* split = splitPage();
    refreshSidebar();
    refreshDetail();
    const bool arriving = currentWidget() != split;
    setCurrentWidget(split);
    if (arriving && detailPage_)
        focusFirstUseful(detailPage_);
}

void KivoRoot::selectPage(const QString& page) {
    model_.live().stop();
    model_.setOpened(std::nullopt);
    model_.setSelection(page);
    // A click on the page already selected changes no selection, yet the click toggled its button.
    refreshSidebar();
}

void KivoRoot::refreshSidebar() {
    for (const auto& [page, button] : sidebarButtons_)
        button->setChecked(model_.selection() == page);
}

void KivoRoot::refreshDetail() {
    if (!detail_)
        return; // made with the split page, which shows the current page then
    const QString& selection = model_.selection();
    QString key;
    if (model_.opened())
        key = QStringLiteral("project:") + QString::fromStdString(model_.opened()->toString());
    else if (selection == QStringLiteral("account") || selection == QStringLiteral("live"))
        key = selection;
    else
        key = selection == QStringLiteral("home") ? QStringLiteral("library:home") : QStringLiteral("library:videos");
    if (key == detailKey_)
        return;
    detailKey_ = key;
    if (detailPage_) {
        // Later: this may run inside a handler of the old page itself (its "See all" button).
        detailPage_->hide();
        detailPage_->setObjectName(QString());
        detailPage_->setParent(nullptr);
        detailPage_->deleteLater();
    }
    if (model_.opened())
        detailPage_ = pages_.project(model_, *model_.opened(), detail_);
    else if (key == QStringLiteral("account"))
        detailPage_ = pages_.account(model_, detail_);
    else if (key == QStringLiteral("live"))
        detailPage_ = pages_.live(model_, detail_);
    else
        detailPage_ = new LibraryView(model_, model_.library().catalog(), key == QStringLiteral("library:home"), detail_);
    detail_->layout()->addWidget(detailPage_);
    detailPage_->show();
    // The keyboard follows the eye to the new page, not left on the sidebar or nowhere.
    focusFirstUseful(detailPage_);
}

void KivoRoot::refreshAlert() {
    if (clearing_)
        return;
    std::optional<QString> text = model_.error();
    if (!text)
        text = model_.account().error();
    if (!text)
        text = model_.library().error();
    if (!text) {
        if (alert_->isVisible()) {
            const QSignalBlocker blocker(alert_);
            alert_->hide();
        }
        return;
    }
    alert_->setText(*text);
    if (!alert_->isVisible())
        alert_->open();
}

void KivoRoot::clearErrors() {
    clearing_ = true;
    model_.setError(std::nullopt);
    model_.account().setError(std::nullopt);
    model_.library().setError(std::nullopt);
    clearing_ = false;
}

} // namespace kivo::shell
