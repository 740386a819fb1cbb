#pragma once

#include <QDialog> // first: moc parses the standard headers only after Qt's

#include <QAbstractButton>
#include <QLocale>

#include <functional>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace kivo::jobs {

// Where a picker reads and writes its language string.
struct LanguageBinding {
    std::function<QString()> get;
    std::function<void(const QString&)> set;
};

// The searchable list of languages; choosing a row writes the binding and closes the sheet.
class VideoLanguageSheet : public QDialog {
    Q_OBJECT

public:
    VideoLanguageSheet(LanguageBinding language, bool source, bool allowsOriginalOnly, QWidget* parent = nullptr);

    // The codes of the rows shown now, special rows first.
    QStringList shownRows() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildRows();
    QAbstractButton* makeRow(const QString& value, const QString& title, const QString& subtitle);

    LanguageBinding language_;
    bool source_;
    bool allowsOriginalOnly_;
    QLineEdit* query_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
};

// A compact field showing the current choice; pressing it opens the sheet over its window.
class VideoLanguageField : public QAbstractButton {
    Q_OBJECT

public:
    VideoLanguageField(LanguageBinding language, bool source, bool allowsOriginalOnly, QWidget* parent = nullptr);

    QString captionText() const;
    QString valueText() const;
    // The sheet while it is open.
    VideoLanguageSheet* sheet() const noexcept { return sheet_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choose();

    LanguageBinding language_;
    bool source_;
    bool allowsOriginalOnly_;
    VideoLanguageSheet* sheet_ = nullptr;
};

// The two pickers callers place: the spoken language (with automatic detection) and the target language
// (optionally with transcription only).
VideoLanguageField* makeSourceLanguagePicker(LanguageBinding language, QWidget* parent = nullptr);
VideoLanguageField* makeLanguagePicker(LanguageBinding language, bool allowsOriginalOnly = false,
                                       QWidget* parent = nullptr);

} // namespace kivo::jobs
