#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// How our painted controls read to a screen reader. Qt's own widgets describe themselves; a widget that
// paints itself (a sidebar row, a language field, a progress bar) is described here with the role, name,
// value and state a listener needs, read at the moment the screen reader asks.

#include <QAccessible>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kivo::shell {

struct AccessibleDescription {
    QAccessible::Role role = QAccessible::Button;
    // The name now; none: the widget's accessible name, else a button's text.
    std::function<QString()> name;
    // For a progress bar: the fraction done (0...1), none while it is not known (read as busy).
    std::function<std::optional<double>()> progress;
    // Selected (a sidebar row, a tab): instead of the checked state a check box would have.
    std::function<bool()> selected;
};

// Describes `widget` as `description` says, for as long as it lives. Call before it is first shown.
void describeAccessibly(QWidget* widget, AccessibleDescription description);

// A picture that only decorates: a screen reader does not meet it.
void hideFromAccessibility(QWidget* widget);

// Tells a screen reader that what `widget` shows changed (its name, its value or its selection): sent
// only while a screen reader listens.
void notifyAccessibleChange(QWidget* widget, QAccessible::Event change);

// Announces `sentence`, a status that `source` now shows to the eye (an export ready, a failure). Qt
// passes no live region to AT-SPI, so the sentence becomes the source's name, with an alert.
void announce(QWidget* source, const QString& sentence);

// The dynamic property that marks a page's first useful control, where the keyboard starts when the page
// shows; without one, the first control in the Tab order.
inline constexpr char initialFocusProperty[] = "kivoInitialFocus";

// Puts the keyboard focus on `page`'s first useful control, once the page has been laid out and shown.
void focusFirstUseful(QWidget* page);

} // namespace kivo::shell
