/*
 * Shows the style for the chosen scope and turns changes of the controls into style edits on the
 * shared session. A style edit is a gesture in three steps: begin, update, commit. A slider drag
 * spreads them over press, moves and release, while a key step, a checkbox or a colour choice runs
 * them at once. The session's appearance comes back through a reader into showAppearance, which
 * writes the controls with signals blocked, so showing a value starts no new edit. Values outside
 * a slider's range are clamped for display without changing the style.
 */
#include "app/editor/views/StylePanel.h"

#include "app/editor/SubtitleEditSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo::editor {

namespace {

// Sliders are integer; these factors keep their steps far below what the eye can see.
constexpr double fontSizeFactor = 100;
constexpr double positionFactor = 10000;
constexpr double outlineFactor = 100;

// Rounding keeps a stored value on its own step: 0.29 * 100 comes out just under 29 in floating
// point, and a plain cast would give 28.
int sliderValue(double value, double factor) { return static_cast<int>(std::lround(value * factor)); }

} // namespace

// The limits match the slider range set in the constructor. A size of 200 shows as 120, and NaN or
// infinity shows as 52.
double StylePanel::shownFontSize(const media::SubtitleStyle& style) {
    return std::isfinite(style.fontSize) ? std::clamp(style.fontSize, 18.0, 120.0) : 52.0;
}

double StylePanel::shownPositionY(const media::SubtitleStyle& style) {
    const double value = style.positionY ? *style.positionY : 1 - style.bottomMargin;
    return std::isfinite(value) ? std::clamp(value, 0.08, 0.97) : 0.9;
}

double StylePanel::shownOutline(const media::SubtitleStyle& style) {
    const double value = style.outlineWidth.value_or(2.0);
    return std::isfinite(value) ? std::clamp(value, 0.0, 6.0) : 2.0;
}

namespace {
// The order is shared with the translated names in the constructor and with the index
// textColorOption returns, and the loops over it count to four. A new colour means changing all of
// these together.
const char* const textColors[] = {"FFFFFF", "yellow", "cyan", "black"};
} // namespace

namespace {

// The six digits a project colour stands for: "#" at either end and case do not matter, and the four
// names of the project's colour table stand for their digits (the library writes "white" for FFFFFF).
std::string colourDigits(const std::string& text) {
    // "#ffdf59" loses its mark and becomes FFDF59; "Yellow" becomes YELLOW and is looked up as
    // FFDF59, so both spellings compare equal.
    std::string value = text;
    while (!value.empty() && value.front() == '#')
        value.erase(0, 1);
    while (!value.empty() && value.back() == '#')
        value.pop_back();
    std::string upper = value;
    for (char& c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper.size() == 6 && upper.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        return upper;
    static const std::pair<const char*, const char*> names[] = {
        {"WHITE", "FFFFFF"}, {"YELLOW", "FFDF59"}, {"CYAN", "59DEF4"}, {"BLACK", "121212"}};
    for (const auto& [name, digits] : names)
        if (upper == name)
            return digits;
    return text; // not a colour of ours: it matches no option
}

} // namespace

// Both sides go through colourDigits, so the spelling does not matter: "#59def4" matches "cyan"
// and gives 2. A style without a colour counts as white and gives 0; an unknown one gives -1.
int StylePanel::textColorOption(const std::optional<std::string>& textColor) {
    const std::string value = colourDigits(textColor.value_or("FFFFFF"));
    for (int i = 0; i < 4; ++i) {
        if (value == colourDigits(textColors[i]))
            return i;
    }
    return -1;
}

StylePanel::StylePanel(std::shared_ptr<SubtitleEditSession> editor, QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)) {
    setObjectName(QStringLiteral("editor.style"));
    // addSlider appends to this layout through layout(), so it must be installed before the first
    // slider is made, and the order of those calls is the order on screen.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(16);

    auto* scopeRow = new QFormLayout();
    scope_ = new QComboBox(this);
    scope_->setObjectName(QStringLiteral("editor.style.scope"));
    // The enum value travels as item data, so the handler and showAppearance do not depend on the
    // order of the items.
    scope_->addItem(tr("Subtitle"), static_cast<int>(SubtitleStyleScope::clip));
    scope_->addItem(tr("Track"), static_cast<int>(SubtitleStyleScope::track));
    scope_->addItem(tr("All tracks"), static_cast<int>(SubtitleStyleScope::all));
    scopeRow->addRow(tr("Apply to"), scope_);
    stack->addLayout(scopeRow);
    // activated fires for a user's choice, not for setCurrentIndex, so showing a scope does not
    // send it back to the session.
    connect(scope_, &QComboBox::activated, this, [this](int index) {
        editor_->setStyleScope(static_cast<SubtitleStyleScope>(scope_->itemData(index).toInt()));
    });

    fontSize_ = addSlider(QStringLiteral("editor.style.fontSize"), tr("Font size"), 18, 120, fontSizeFactor,
                          [](auto& style, double value) { style.fontSize = value; });
    positionY_ = addSlider(QStringLiteral("editor.style.positionY"), tr("Vertical position"), 0.08, 0.97,
                           positionFactor, [](auto& style, double value) { style.positionY = value; });
    outline_ = addSlider(QStringLiteral("editor.style.outline"), tr("Outline"), 0, 6, outlineFactor,
                         [](auto& style, double value) { style.outlineWidth = value; });

    bold_ = new QCheckBox(tr("Bold"), this);
    bold_->setObjectName(QStringLiteral("editor.style.bold"));
    background_ = new QCheckBox(tr("Background"), this);
    background_->setObjectName(QStringLiteral("editor.style.background"));
    stack->addWidget(bold_);
    stack->addWidget(background_);
    // clicked: only the user's toggles, never a value shown from the slice.
    connect(bold_, &QCheckBox::clicked, this,
            [this](bool on) { commitNow([on](media::SubtitleStyle& style) { style.bold = on; }); });
    connect(background_, &QCheckBox::clicked, this,
            [this](bool on) { commitNow([on](media::SubtitleStyle& style) { style.darkBackground = on; }); });

    auto* colorRow = new QFormLayout();
    textColor_ = new QComboBox(this);
    textColor_->setObjectName(QStringLiteral("editor.style.textColor"));
    const QString names[] = {tr("White"), tr("Yellow"), tr("Cyan"), tr("Black")};
    for (int i = 0; i < 4; ++i)
        textColor_->addItem(names[i], QString::fromLatin1(textColors[i]));
    colorRow->addRow(tr("Text color"), textColor_);
    stack->addLayout(colorRow);
    connect(textColor_, &QComboBox::activated, this, [this](int index) {
        const std::string value = textColor_->itemData(index).toString().toStdString();
        commitNow([value](media::SubtitleStyle& style) { style.textColor = value; });
    });
    stack->addStretch(1);

    // Created last because showAppearance writes to all the controls above.
    reader_ = std::make_unique<async::StateReader<SubtitleEditorState::Appearance>>(
        editor_->presentation().appearance, [this](const auto& value) { showAppearance(value); });
}

StylePanel::~StylePanel() = default;

QSlider* StylePanel::addSlider(const QString& name, const QString& label, double low, double high, double factor,
                               Change change) {
    auto* caption = new QLabel(label, this);
    QFont font = caption->font();
    font.setPixelSize(11);
    caption->setFont(font);
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setObjectName(name);
    slider->setRange(sliderValue(low, factor), sliderValue(high, factor));
    // Steps are a hundredth and a tenth of the range. Font size spans 102 * 100 = 10200, so a key
    // step is 102, or 1.02 units of size. The floor of 1 keeps a narrow range from getting a step
    // of 0.
    slider->setSingleStep(std::max(1, sliderValue(high - low, factor) / 100));
    slider->setPageStep(std::max(1, sliderValue(high - low, factor) / 10));
    layout()->addWidget(caption);
    layout()->addWidget(slider);

    connect(slider, &QSlider::sliderPressed, this, [this] { editor_->beginStyleGesture(); });
    connect(slider, &QSlider::sliderReleased, this, [this] { editor_->commitStyleDraft(); });
    // valueChanged arrives only from the user: shown values are written with signals blocked.
    connect(slider, &QSlider::valueChanged, this, [this, slider, factor, change](int raw) {
        const double value = raw / factor;
        const bool dragging = slider->isSliderDown();
        // A key or wheel step has no press and release of its own: it is a whole gesture.
        if (!dragging)
            editor_->beginStyleGesture();
        editor_->updateStyle(editor_->styleScope(), [&](media::SubtitleStyle& style) { change(style, value); });
        if (!dragging)
            editor_->commitStyleDraft();
    });
    return slider;
}

void StylePanel::commitNow(const std::function<void(media::SubtitleStyle&)>& change) {
    editor_->beginStyleGesture();
    editor_->updateStyle(editor_->styleScope(), change);
    editor_->commitStyleDraft();
}

void StylePanel::showAppearance(const SubtitleEditorState::Appearance& value) {
    const auto& style = value.style;
    // The blockers last until the function returns. Without those on the sliders, setValue would
    // emit valueChanged and the handler would write the rounded, clamped value back as a user
    // edit.
    const QSignalBlocker scope(scope_);
    const QSignalBlocker font(fontSize_);
    const QSignalBlocker position(positionY_);
    const QSignalBlocker outline(outline_);
    const QSignalBlocker bold(bold_);
    const QSignalBlocker background(background_);
    const QSignalBlocker color(textColor_);
    scope_->setCurrentIndex(scope_->findData(static_cast<int>(value.scope)));
    // A slider being dragged keeps where the user holds it.
    if (!fontSize_->isSliderDown())
        fontSize_->setValue(sliderValue(shownFontSize(style), fontSizeFactor));
    if (!positionY_->isSliderDown())
        positionY_->setValue(sliderValue(shownPositionY(style), positionFactor));
    if (!outline_->isSliderDown())
        outline_->setValue(sliderValue(shownOutline(style), outlineFactor));
    // A style that says nothing about bold shows as bold.
    bold_->setChecked(style.bold.value_or(true));
    background_->setChecked(style.darkBackground);
    // A colour none of the options stores selects none of them.
    textColor_->setCurrentIndex(textColorOption(style.textColor));
    // A locked appearance disables the panel as a whole, the scope list included.
    setEnabled(!value.locked);
}

} // namespace kivo::editor
