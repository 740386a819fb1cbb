/*
 * Gives self-painted widgets the role, name, state and progress that assistive tools read, and
 * moves keyboard focus when a page opens. A description is stored in a named child object of its
 * widget; a factory registered with QAccessible looks for that child and builds an interface
 * answering from it. The description holds callbacks, so an answer is computed at each question,
 * and code that changes the underlying state must send a change event for tools to ask again.
 * Focus is chosen from the event loop, and marked controls that are still disabled get a watcher.
 */
#include "app/ui/Accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace kivo::shell {

namespace {

const QString holderName = QStringLiteral("kivo.accessibleDescription");

// Kept as a child of the described widget, so it lives exactly as long.
class DescriptionHolder : public QObject {
public:
    DescriptionHolder(QWidget* widget, AccessibleDescription description, bool hidden)
        : QObject(widget), description(std::move(description)), hidden(hidden) {
        setObjectName(holderName);
    }

    AccessibleDescription description;
    bool hidden;
};

class DescribedWidget : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    DescribedWidget(QWidget* widget, const DescriptionHolder* holder)
        : QAccessibleWidget(widget, holder->description.role), holder_(holder) {}

    // Only the name is replaced; other kinds of text come from Qt. The description's callback wins
    // even when it returns an empty string, then the widget's accessible name, then a button's
    // text without its mnemonic sign: "&Open" reads as "Open".
    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name)
            return QAccessibleWidget::text(kind);
        if (holder_->description.name)
            return holder_->description.name();
        if (!widget()->accessibleName().isEmpty())
            return widget()->accessibleName();
        if (auto* button = qobject_cast<QAbstractButton*>(widget()))
            return QString(button->text()).remove(QLatin1Char('&'));
        return {};
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        // The widget keeps its interface but reports itself invisible and unfocusable; selection,
        // check and busy states are skipped.
        if (holder_->hidden) {
            state.invisible = true;
            state.focusable = false;
            return state;
        }
        // Selection takes the place of the check state: a checkable button with this callback
        // reports selected or not, and does not report checked.
        if (holder_->description.selected) {
            state.selectable = true;
            state.selected = holder_->description.selected();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && button->isCheckable()) {
            state.checkable = true;
            state.checked = button->isChecked();
        }
        // A progress callback that returns no value means work of unknown length, shown as busy.
        if (holder_->description.progress && !holder_->description.progress())
            state.busy = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The value interface is offered only with a progress callback, which is what lets
        // currentValue() call it without a test. The cast is needed because the pointer travels as
        // void* and the second base sits at another address than the object.
        if (type == QAccessible::ValueInterface && holder_->description.progress)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // A painted button is pressed as a user presses it.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (qobject_cast<QAbstractButton*>(widget()) && !holder_->hidden)
            names.prepend(pressAction());
        return names;
    }
    // A press goes through click(), so the button's usual signals fire. Other actions, and a press
    // on a disabled button, go to Qt's own handling.
    void doAction(const QString& action) override {
        auto* button = qobject_cast<QAbstractButton*>(widget());
        if (action == pressAction() && button && button->isEnabled())
            button->click();
        else
            QAccessibleWidget::doAction(action);
    }

    // The value of a progress bar, in percent; none while it is not known.
    QVariant currentValue() const override {
        // The callback gives a fraction: 0.426 becomes 43, on the scale of 0 to 100 below.
        const auto done = holder_->description.progress();
        return done ? QVariant(qRound(*done * 100.0)) : QVariant();
    }
    // The value is read-only: a request to set it is ignored.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    const DescriptionHolder* holder_;
};

// Returning null tells Qt that this factory has no interface for the object, so it tries the
// others. Only direct children are searched; otherwise a container would pick up the description
// of a widget inside it.
QAccessibleInterface* describedWidgets(const QString&, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* holder =
        dynamic_cast<DescriptionHolder*>(object->findChild<QObject*>(holderName, Qt::FindDirectChildrenOnly));
    return holder ? new DescribedWidget(static_cast<QWidget*>(object), holder) : nullptr;
}

void describe(QWidget* widget, AccessibleDescription description, bool hidden) {
    QAccessible::installFactory(describedWidgets); // once: a factory already installed is not added again
    delete widget->findChild<QObject*>(holderName, Qt::FindDirectChildrenOnly);
    new DescriptionHolder(widget, std::move(description), hidden);
    // Qt makes and keeps a widget's interface at its first event (a button's text set in its constructor):
    // that one goes, so the next question meets the description.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
        made && !dynamic_cast<DescribedWidget*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace

void describeAccessibly(QWidget* widget, AccessibleDescription description) {
    describe(widget, std::move(description), false);
}

void hideFromAccessibility(QWidget* widget) {
    AccessibleDescription description;
    description.role = QAccessible::Graphic;
    describe(widget, std::move(description), true);
}

void notifyAccessibleChange(QWidget* widget, QAccessible::Event change) {
    // With no assistive tool active, the work of building an event is skipped.
    if (!QAccessible::isActive())
        return;
    // This event carries the new value itself, so it is read from the widget's interface first; a
    // widget without a value interface sends an empty one.
    if (change == QAccessible::ValueChanged) {
        auto* face = QAccessible::queryAccessibleInterface(widget);
        auto* value = face ? face->valueInterface() : nullptr;
        QAccessibleValueChangeEvent event(widget, value ? value->currentValue() : QVariant());
        QAccessible::updateAccessibility(&event);
        return;
    }
    if (change == QAccessible::StateChanged) {
        // These flags name the states that may have changed, not their new values; a tool reads
        // those from state().
        QAccessible::State changed;
        changed.selected = true;
        changed.checked = true;
        changed.busy = true;
        QAccessibleStateChangeEvent event(widget, changed);
        QAccessible::updateAccessibility(&event);
        return;
    }
    QAccessibleEvent event(widget, change);
    QAccessible::updateAccessibility(&event);
}

// The name is set before the events go out, so a tool that reacts to them already finds the new
// sentence.
void announce(QWidget* source, const QString& sentence) {
    // A label reads its own text; anything else takes the sentence as its name.
    auto* label = qobject_cast<QLabel*>(source);
    if (!label || label->text() != sentence)
        source->setAccessibleName(sentence);
    notifyAccessibleChange(source, QAccessible::NameChanged);
    notifyAccessibleChange(source, QAccessible::Alert);
}

namespace {

// Visibility is judged only up to the page, whatever its own ancestors do. The policy test is on
// the Tab bit: StrongFocus contains it and passes, ClickFocus does not.
bool canTakeFocus(QWidget* widget, QWidget* page) {
    return widget->isVisibleTo(page) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
}

// A marked control still disabled while its page loads takes the focus once enabled, unless the user has
// moved it by then.
class FocusWhenEnabled : public QObject {
public:
    // The watcher is a child of the marked control and goes with it. The holder is the widget that
    // got the focus at first, and may be null.
    FocusWhenEnabled(QWidget* marked, QWidget* holder) : QObject(marked), holder_(holder) {
        marked->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* marked = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::EnabledChange && marked->isEnabled()) {
            // Focus moves if the first holder is gone or still has it, or if nothing has it. Focus
            // on some other widget means the user went there, and it stays.
            if (!holder_ || holder_->hasFocus() || !QApplication::focusWidget())
                marked->setFocus(Qt::OtherFocusReason);
            // It acts once; deletion is deferred because this object's own function is still
            // running.
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> holder_;
};

// The first marked control that can take the focus wins, then the first Tab stop in the page; null
// if there is neither.
QWidget* firstUseful(QWidget* page) {
    for (QWidget* widget : page->findChildren<QWidget*>())
        if (widget->property(initialFocusProperty).toBool() && canTakeFocus(widget, page))
            return widget;
    // The Tab order runs through the whole window: its first stop inside the page.
    int left = 10000;
    // The chain is a ring that normally ends back at the page; the count stops the walk after
    // 10000 steps in case it does not.
    for (QWidget* widget = page->nextInFocusChain(); widget && widget != page && left-- > 0;
         widget = widget->nextInFocusChain())
        if (page->isAncestorOf(widget) && canTakeFocus(widget, page))
            return widget;
    return nullptr;
}

} // namespace

void focusFirstUseful(QWidget* page) {
    // The zero timer waits for the event loop, so the code that is showing the page finishes
    // first. The page is also the timer's context: if it is destroyed meanwhile, nothing runs.
    QTimer::singleShot(0, page, [page = QPointer<QWidget>(page)] {
        if (!page || !page->isVisible())
            return;
        QWidget* first = firstUseful(page);
        if (first)
            first->setFocus(Qt::OtherFocusReason);
        // Marked controls that are visible but disabled could not be chosen above; each gets a
        // watcher that remembers who holds the focus now.
        for (QWidget* widget : page->findChildren<QWidget*>())
            if (widget->property(initialFocusProperty).toBool() && widget->isVisibleTo(page) && !widget->isEnabled())
                new FocusWhenEnabled(widget, first);
    });
}

} // namespace kivo::shell
