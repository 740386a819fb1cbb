#pragma once

#include <QProxyStyle>

namespace kivo::shell {

// The program's widget style: Fusion, except that the tool-bar extension arrows (which every menu bar makes
// at construction and shows only when its menus do not fit) are read on first use. Reading them at once
// makes Qt load every image-format plugin before the window's first frame, to identify two PNG files.
class KivoStyle : public QProxyStyle {
public:
    // Over Fusion.
    KivoStyle();
    // Over `base`, which it owns (as QProxyStyle does).
    explicit KivoStyle(QStyle* base);

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    // A push button answers Return outside dialogs as it does inside one: whoever uses the keyboard
    // presses the focused button with Return or Space, wherever it is.
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
};

} // namespace kivo::shell
