#include "StateDump.h"

#include "app/shell/KivoRoot.h"
#include "app/shell/LibraryView.h"
#include "app/shell/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>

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
//   "read <objectName>": the text of that label, line breaks as spaces. Answers "text <name> <text>" or
//   "no-text <name>".
void runCommand(const QString& command) {
    const QString verb = command.section(QLatin1Char(' '), 0, 0);
    const QString name = command.section(QLatin1Char(' '), 1, 1).trimmed();
    if (verb == QLatin1String("click")) {
        auto* button = shownWidget<QAbstractButton>(name, true);
        if (button)
            button->click();
        writeLine((button ? QStringLiteral("clicked ") : QStringLiteral("not-clickable ")) + name);
    } else if (verb == QLatin1String("type")) {
        auto* field = shownWidget<QLineEdit>(name, true);
        if (field && !field->isReadOnly()) {
            field->selectAll();
            field->insert(command.section(QLatin1Char(' '), 2));
            writeLine(QStringLiteral("typed ") + name);
        } else {
            writeLine(QStringLiteral("not-typable ") + name);
        }
    } else if (verb == QLatin1String("read")) {
        const auto* label = shownWidget<QLabel>(name, false);
        if (label) {
            QString text = label->text();
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            writeLine(QStringLiteral("text ") + name + QLatin1Char(' ') + text);
        } else {
            writeLine(QStringLiteral("no-text ") + name);
        }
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
