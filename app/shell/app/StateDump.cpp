#include "StateDump.h"

#include "app/shell/KivoRoot.h"
#include "app/shell/LibraryView.h"
#include "app/shell/MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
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

// "click <objectName>" clicks that button as a user would: only when it is shown and enabled. Answers
// "clicked <name>" or "not-clickable <name>".
void runCommand(const QString& command) {
    static const QString click = QStringLiteral("click ");
    if (!command.startsWith(click))
        return;
    const QString name = command.mid(click.size()).trimmed();
    QAbstractButton* button = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        button = top->objectName() == name ? qobject_cast<QAbstractButton*>(top)
                                           : top->findChild<QAbstractButton*>(name);
        if (button && button->isVisible() && button->isEnabled())
            break;
        button = nullptr;
    }
    if (button)
        button->click();
    writeLine((button ? QStringLiteral("clicked ") : QStringLiteral("not-clickable ")) + name);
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
