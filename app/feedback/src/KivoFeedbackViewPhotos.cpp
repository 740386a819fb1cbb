/*
 * Lets the user pick images, reads and decodes them off the interface thread, and shows them as
 * small tiles with a delete button. The file dialog hands its paths to importImages, whose task
 * reads the files one at a time on a pool and appends each photo to model_. Pixmaps are cached by
 * photo id in thumbnails_, filled by the import and, for other photos, by thumbnail when
 * refreshPhotos needs one. Removing a photo drops both the cached pixmap and the model's entry.
 */
#include "app/feedback/KivoFeedbackView.h"

#include "FeedbackViewSupport.h"
#include "app/feedback/FeedbackFailure.h"

#include <app/async/Guards.h>
#include <app/async/Hops.h>
#include <app/ui/KivoActionButton.h>

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>

namespace kivo::feedback {

namespace {

constexpr int thumbnailSize = 44;

// A square thumbnail: the image scaled to fill, centre-cropped, clipped to a rounded rectangle.
QImage thumbnailImage(const QImage& image, qreal ratio) {
    if (image.isNull())
        return {};
    const int side = static_cast<int>(thumbnailSize * ratio);
    // At ratio 1 a 400x200 image becomes 88x44; the draw offset of (44 - 88) / 2 = -22 then cuts
    // 22 pixels from each side.
    const QImage filled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 8 * ratio, 8 * ratio);
    painter.setClipPath(clip);
    painter.drawImage(QPoint((side - filled.width()) / 2, (side - filled.height()) / 2), filled);
    painter.end();
    // Set after painting, so that the coordinates above stay in device pixels.
    out.setDevicePixelRatio(ratio);
    return out;
}

struct ImportedFile {
    FeedbackPhoto photo;
    QImage thumbnail;
};

// Reads one chosen file on a worker: measured before it is read, so an oversized file is never loaded.
ImportedFile readImage(const QString& path, qreal ratio) {
    const QFileInfo info(path);
    if (info.size() > FeedbackPhoto::maximumBytes)
        throw FeedbackFailure(FeedbackFailure::Case::imageSize);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("unreadable");
    // One byte past the limit is enough to tell a file that grew after the size check from one
    // exactly at the limit, without reading the rest.
    const QByteArray bytes = file.read(FeedbackPhoto::maximumBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("unreadable");
    FeedbackPhoto photo(bytes);
    // Decoded before the photo is moved into the result. Data that can't be decoded gives a null
    // image and so a null thumbnail, not a failure.
    QImage decoded = QImage::fromData(photo.data);
    return {std::move(photo), thumbnailImage(decoded, ratio)};
}

} // namespace

void KivoFeedbackView::addImages() {
    // One dialog at a time: the pointer is cleared when the dialog, which deletes itself on
    // closing, is destroyed.
    if (fileDialog_)
        return;
    fileDialog_ = new QFileDialog(this, tr("Add images"));
    fileDialog_->setObjectName(QStringLiteral("feedback.imageDialog"));
    fileDialog_->setAttribute(Qt::WA_DeleteOnClose);
    fileDialog_->setFileMode(QFileDialog::ExistingFiles);
    fileDialog_->setOption(QFileDialog::DontUseNativeDialog, qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen");
    connect(fileDialog_, &QFileDialog::filesSelected, this, &KivoFeedbackView::importImages);
    connect(fileDialog_, &QObject::destroyed, this, [this] { fileDialog_ = nullptr; });
    fileDialog_->setModal(false);
    fileDialog_->show();
}

void KivoFeedbackView::importImages(const QStringList& files) {
    startTask([self = QPointer(this), files] { return self ? self->importFiles(files) : nothing(); });
}

QCoro::Task<void> KivoFeedbackView::importFiles(QStringList files) {
    const async::WeakOwner self(this);
    // With two places left and five files chosen, the first two are imported and the others are
    // dropped without a message.
    const int room = std::max(0, maximumPhotos - static_cast<int>(model_->photos().size()));
    const qreal ratio = devicePixelRatioF();
    for (int i = 0; i < std::min<int>(room, static_cast<int>(files.size())); ++i) {
        const QString path = files[i];
        auto reading = [path, ratio] { return readImage(path, ratio); };
        std::optional<ImportedFile> imported;
        std::exception_ptr failure;
        try {
            ImportedFile read = co_await async::onPool(std::move(reading));
            imported = std::move(read);
        } catch (...) {
            failure = std::current_exception();
        }
        // The view may have been destroyed during the read, so this test comes before any use of a
        // member; the handler above therefore just stores the exception.
        if (!self.isAlive())
            co_return;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const FeedbackFailure& rejected) {
                model_->setError(rejected.errorDescription());
            } catch (...) {
                model_->setError(tr("The file couldn't be read."));
            }
            co_return; // the files after a failure are not read
        }
        // Cached before the append, which moves the photo away, so a refresh that follows finds
        // the pixmap and needn't decode again.
        thumbnails_[imported->photo.id] = QPixmap::fromImage(imported->thumbnail);
        model_->appendPhoto(std::move(imported->photo));
    }
}

void KivoFeedbackView::removePhoto(const base::Uuid& id) {
    thumbnails_.erase(id);
    model_->removePhoto(id);
}

QPixmap KivoFeedbackView::thumbnail(const FeedbackPhoto& photo) {
    auto known = thumbnails_.find(photo.id);
    if (known == thumbnails_.end())
        known = thumbnails_.emplace(photo.id, QPixmap::fromImage(thumbnailImage(QImage::fromData(photo.data),
                                                                                 devicePixelRatioF())))
                    .first;
    return known->second;
}

void KivoFeedbackView::refreshPhotos() {
    QStringList wanted;
    for (const FeedbackPhoto& photo : model_->photos())
        wanted << QString::fromStdString(photo.id.toString());
    if (photosBox_->property("photoIds").toStringList() == wanted)
        return;
    photosBox_->setProperty("photoIds", wanted);
    // takeAt gives up the layout item alone; its widget still belongs to photosBox_ and has to be
    // deleted separately.
    while (QLayoutItem* item = photosRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const FeedbackPhoto& photo : model_->photos()) {
        const QPixmap image = thumbnail(photo);
        if (image.isNull())
            continue; // undecodable: the photo stays listed and is sent, without a thumbnail
        auto* tile = new QWidget(photosBox_);
        tile->setObjectName(QStringLiteral("feedback.photo"));
        tile->setFixedSize(thumbnailSize + 5, thumbnailSize + 5);
        auto* picture = new QLabel(tile);
        picture->setPixmap(image);
        picture->setAccessibleName(tr("Photo"));
        picture->setGeometry(0, 5, thumbnailSize, thumbnailSize);
        auto* remove = new QToolButton(tile);
        remove->setObjectName(QStringLiteral("feedback.photo.delete"));
        remove->setToolTip(tr("Delete"));
        remove->setAccessibleName(tr("Delete"));
        remove->setText(QStringLiteral("×"));
        remove->setAutoRaise(true);
        // The button spans x 33 to 49 and y 0 to 16, so it overhangs the picture by 5 pixels at
        // the top and right, the extra 5 in the tile's size.
        remove->setGeometry(thumbnailSize - 11, 0, 16, 16);
        const base::Uuid id = photo.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { removePhoto(id); });
        photosRow_->addWidget(tile);
    }
}

} // namespace kivo::feedback
