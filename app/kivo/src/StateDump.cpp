#include "StateDump.h"

#include "app/shell/KivoRoot.h"
#include "app/shell/LibraryView.h"
#include "app/shell/MainWindow.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

namespace kivo::app {

namespace {

// Counts the times the alert is shown.
class ShowCounter : public QObject {
public:
    using QObject::QObject;
    int shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            ++shows;
        return QObject::eventFilter(watched, event);
    }
};

void writeLine(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "state page=<current page> detail=<detail page> rows=<n> alerts=<times shown> alert=<0|1>", then one
// "row <name>" line per visible library row.
QString describe(shell::MainWindow& window, const ShowCounter& counter) {
    shell::KivoRoot* root = window.root();
    const QWidget* current = root ? root->currentWidget() : nullptr;
    QString detail = QStringLiteral("-");
    QStringList rows;
    if (root && root->detailPage()) {
        if (const auto* library = qobject_cast<const shell::LibraryView*>(root->detailPage())) {
            detail = library->isHome() ? QStringLiteral("library:home") : QStringLiteral("library:videos");
            for (const auto& row : library->visibleRecords())
                rows << QStringLiteral("row ") + row.name;
        } else {
            detail = root->detailPage()->objectName();
        }
    }
    const bool alertVisible = root && root->alert() && root->alert()->isVisible();
    QString text = QStringLiteral("state page=%1 detail=%2 rows=%3 alerts=%4 alert=%5")
                       .arg(current ? current->objectName() : QStringLiteral("-"), detail)
                       .arg(rows.size())
                       .arg(counter.shows)
                       .arg(alertVisible ? 1 : 0);
    for (const auto& row : rows)
        text += QLatin1Char('\n') + row;
    return text;
}

// The shown widget of type T named `name` (enabled too when `enabled`), in any top-level window.
template <typename T>
T* shownWidget(const QString& name, bool enabled) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        T* widget = top->objectName() == name ? qobject_cast<T*>(top) : top->findChild<T*>(name);
        if (widget && widget->isVisible() && (!enabled || widget->isEnabled()))
            return widget;
    }
    return nullptr;
}

// Commands, one a line, each answered with one line; a widget is acted on only as a user could, when it is
// shown (and for input, enabled):
//   "click <objectName>": clicks that button. Answers "clicked <name>" or "not-clickable <name>".
//   "type <objectName> <text>": replaces the text of that field as typing would. Answers "typed <name>" or
//   "not-typable <name>".
//   "read <objectName>": the text of that label, button or field (a hidden field's as one "*" a character),
//   line breaks as spaces. Answers "text <name> <text>" or "no-text <name>".
//   "trigger <objectName>": triggers that enabled action (a menu entry). Answers "triggered <name>" or
//   "not-triggerable <name>".
//   "status <objectName>": whether that shown widget is enabled and (a button) checked. Answers
//   "status <name> enabled=<0|1> checked=<0|1>" or "no-status <name>".
//   "rows <objectName>": the number of rows of that list. Answers "rows <name> <n>" or "no-rows <name>".
//   "item <objectName> <row>": the shown text of that row, line breaks as " | ". Answers
//   "item <name> <row> <text>" or "no-item <name> <row>".
//   "where <objectName> [<row>]": the screen point at the middle of that widget (or of that row), for a
//   pointer click from outside. Answers "at <name> <x> <y>" or "nowhere <name>".
void runCommand(const QString& command) {
    const QString verb = command.section(QLatin1Char(' '), 0, 0);
    const QString name = command.section(QLatin1Char(' '), 1, 1).trimmed();
    if (verb == QLatin1String("click")) {
        auto* button = shownWidget<QAbstractButton>(name, true);
        if (button)
            button->click();
        writeLine((button ? QStringLiteral("clicked ") : QStringLiteral("not-clickable ")) + name);
    } else if (verb == QLatin1String("type")) {
        const QString text = command.section(QLatin1Char(' '), 2);
        if (auto* field = shownWidget<QLineEdit>(name, true); field && !field->isReadOnly()) {
            field->selectAll();
            field->insert(text);
            writeLine(QStringLiteral("typed ") + name);
        } else if (auto* area = shownWidget<QPlainTextEdit>(name, true); area && !area->isReadOnly()) {
            area->setFocus(Qt::OtherFocusReason);
            area->selectAll();
            area->insertPlainText(text);
            writeLine(QStringLiteral("typed ") + name);
        } else {
            writeLine(QStringLiteral("not-typable ") + name);
        }
    } else if (verb == QLatin1String("read")) {
        std::optional<QString> text;
        if (const auto* label = shownWidget<QLabel>(name, false))
            text = label->text();
        else if (const auto* button = shownWidget<QAbstractButton>(name, false))
            text = button->text();
        else if (const auto* field = shownWidget<QLineEdit>(name, false))
            text = field->echoMode() == QLineEdit::Normal ? field->text() : QString(field->text().size(), u'*');
        if (text) {
            text->replace(QLatin1Char('\n'), QLatin1Char(' '));
            writeLine(QStringLiteral("text ") + name + QLatin1Char(' ') + *text);
        } else {
            writeLine(QStringLiteral("no-text ") + name);
        }
    } else if (verb == QLatin1String("trigger")) {
        QAction* found = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (QAction* action : top->findChildren<QAction*>(name))
                if (action->isEnabled() && action->isVisible())
                    found = action;
        }
        if (found)
            found->trigger();
        writeLine((found ? QStringLiteral("triggered ") : QStringLiteral("not-triggerable ")) + name);
    } else if (verb == QLatin1String("status")) {
        const QWidget* widget = shownWidget<QWidget>(name, false);
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        if (widget)
            writeLine(QStringLiteral("status %1 enabled=%2 checked=%3")
                          .arg(name)
                          .arg(widget->isEnabled() ? 1 : 0)
                          .arg(button && button->isChecked() ? 1 : 0));
        else
            writeLine(QStringLiteral("no-status ") + name);
    } else if (verb == QLatin1String("rows")) {
        const auto* view = shownWidget<QAbstractItemView>(name, false);
        if (view && view->model())
            writeLine(QStringLiteral("rows %1 %2").arg(name).arg(view->model()->rowCount(view->rootIndex())));
        else
            writeLine(QStringLiteral("no-rows ") + name);
    } else if (verb == QLatin1String("item")) {
        const int row = command.section(QLatin1Char(' '), 2, 2).toInt();
        const auto* view = shownWidget<QAbstractItemView>(name, false);
        const QModelIndex index = view && view->model() ? view->model()->index(row, 0, view->rootIndex()) : QModelIndex();
        if (index.isValid()) {
            QString text = index.data(Qt::DisplayRole).toString();
            text.replace(QLatin1Char('\n'), QStringLiteral(" | "));
            writeLine(QStringLiteral("item %1 %2 %3").arg(name).arg(row).arg(text));
        } else {
            writeLine(QStringLiteral("no-item %1 %2").arg(name).arg(row));
        }
    } else if (verb == QLatin1String("where")) {
        const QString rowText = command.section(QLatin1Char(' '), 2, 2);
        const QWidget* widget = shownWidget<QWidget>(name, false);
        std::optional<QPoint> point;
        if (widget && rowText.isEmpty()) {
            point = widget->mapToGlobal(widget->rect().center());
        } else if (const auto* view = qobject_cast<const QAbstractItemView*>(widget); view && view->model()) {
            const QModelIndex index = view->model()->index(rowText.toInt(), 0, view->rootIndex());
            const QRect rect = index.isValid() ? view->visualRect(index) : QRect();
            if (rect.isValid() && view->viewport()->rect().intersects(rect))
                point = view->viewport()->mapToGlobal(rect.center());
        }
        if (point)
            writeLine(QStringLiteral("at %1 %2 %3").arg(name).arg(point->x()).arg(point->y()));
        else
            writeLine(QStringLiteral("nowhere ") + name);
    }
}

// Commands from standard input, one a line.
void readCommands(QObject* owner) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, owner);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier, pending] {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            notifier->setEnabled(false); // the input ended
            return;
        }
        pending->append(buffer, static_cast<qsizetype>(got));
        qsizetype end = 0;
        while ((end = pending->indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending->left(end));
            pending->remove(0, end + 1);
            runCommand(line);
        }
    });
}

} // namespace

void startStateDumpIfAsked(shell::MainWindow& window) {
    if (!qEnvironmentVariableIsSet("KIVO_DUMP_STATE"))
        return;
    auto* counter = new ShowCounter(&window);
    if (window.root() && window.root()->alert())
        window.root()->alert()->installEventFilter(counter);
    auto* timer = new QTimer(&window);
    timer->setInterval(100);
    auto last = std::make_shared<QString>();
    QObject::connect(timer, &QTimer::timeout, &window, [&window, counter, last] {
        const QString now = describe(window, *counter);
        if (now != *last) {
            *last = now;
            writeLine(now);
        }
        writeLine(QStringLiteral("tick"));
    });
    timer->start();
    readCommands(&window);
}

} // namespace kivo::app
