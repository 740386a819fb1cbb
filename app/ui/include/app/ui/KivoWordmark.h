#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QWidget>

namespace kivo::shell {

// The brand logo beside the product name; compact in the sidebar, regular on the sign-in page.
class KivoWordmark : public QWidget {
    Q_OBJECT

public:
    explicit KivoWordmark(bool compact, QWidget* parent = nullptr);
};

} // namespace kivo::shell
