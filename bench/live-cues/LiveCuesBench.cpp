// Live results arriving at a shown live page: 5,000 result messages, a mix of updates of recent sentences
// and new sentences that push the oldest out at the 2,000-cue cap, each parsed and applied, with the
// window laid out and painted after every 50 (a busy stream delivers results faster than frames). The floor
// does the same with plain Qt: QJsonDocument into a plain list model under a word-wrapping QListView, each
// row's height measured lazily once after its text changes (the same caching our list does) and one change
// signal per update. Both end with the same rows, checked. Rounds alternate which side goes first;
// prints both sides' figures and ends with "ratio: R", the median of the rounds' ours / floor.

#include "../support/Rounds.h"
#include "app/live-audio/KivoLiveView.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/LivePageModel.h"
#include "app/live-audio/LiveResults.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QAbstractListModel>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using Clock = std::chrono::steady_clock;
constexpr int messagesPerFrame = 50;
using namespace kivo::live_audio;

class BenchModel final : public LivePageModel {
public:
    bool active() const override { return true; }
    bool connecting() const override { return false; }
    bool stopping() const override { return false; }
    bool isFloatingPresented() const override { return false; }
    std::optional<QString> error() const override { return std::nullopt; }
    LiveCueList& cues() const override { return list; }
    QString source() const override { return QStringLiteral("auto"); }
    QString target() const override { return QStringLiteral("de"); }
    void setSource(const QString&) override {}
    void setTarget(const QString&) override {}
    void start() override {}
    QCoro::Task<void> stop() override { co_return; }
    void toggleFloatingSubtitles() override {}
    void exportSubtitles() override {}

    mutable LiveCueList list;
};

std::string message(long long id, const std::string& original, const std::string& translation) {
    const nlohmann::json json = {
        {"header", {{"event", "result-generated"}}},
        {"payload",
         {{"output",
           {{"transcription", {{"sentence_id", id}, {"begin_time", id * 1500}, {"end_time", id * 1500 + 1400}, {"text", original}}},
            {"translations",
             nlohmann::json::array({{{"lang", "fr"}, {"sentence_id", id}, {"text", "phrase " + std::to_string(id)}},
                                    {{"lang", "de"}, {"sentence_id", id}, {"text", translation}}})}}}}}};
    return json.dump();
}

// The first 2,000 sentences fill the list; then 5,000 messages: three in four grow one of the last few
// sentences (as partial results do), one in four starts a new sentence.
void makeMessages(std::vector<std::string>& fill, std::vector<std::string>& timed, int count) {
    const std::string words = "the speaker keeps talking about the weather and the news of the day ";
    for (long long id = 1; id <= 2000; ++id)
        fill.push_back(message(id, "Sentence " + std::to_string(id) + " " + words, "Satz " + std::to_string(id)));
    long long next = 2001;
    for (int i = 0; i < count; ++i) {
        if (i % 4 == 3) {
            timed.push_back(message(next, "New sentence " + std::to_string(next), "Neuer Satz"));
            ++next;
        } else {
            const long long id = next - 1 - (i % 3);
            const int growth = 1 + i % 7;
            std::string original = "Sentence " + std::to_string(id);
            for (int w = 0; w < growth; ++w)
                original += " " + words;
            timed.push_back(message(id, original, "Satz " + std::to_string(id) + " wird länger, Stück " + std::to_string(growth)));
        }
    }
}

using Rows = std::vector<std::string>;

double runOurs(const std::vector<std::string>& fill, const std::vector<std::string>& timed, Rows& rows) {
    BenchModel model;
    KivoLiveView view(model);
    view.resize(900, 700);
    view.show();
    const std::string target = "de";
    for (const auto& bytes : fill) {
        if (auto parsed = parseResultMessage(bytes))
            handleMessage(*parsed, target, model.list);
    }
    QApplication::processEvents();
    const auto start = Clock::now();
    int applied = 0;
    for (const auto& bytes : timed) {
        if (auto parsed = parseResultMessage(bytes))
            handleMessage(*parsed, target, model.list);
        if (++applied % messagesPerFrame == 0)
            QApplication::processEvents();
    }
    QApplication::processEvents();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rows.clear();
    for (int row = 0; row < model.list.size(); ++row)
        rows.push_back(model.list.at(row).original + "\n" + model.list.at(row).translation);
    return ms;
}

// The floor: a plain list model over the sentences, one row holding both texts. A row's wrapped height is
// measured lazily, the first time the view asks for it after its text changed, and kept (as our list does);
// an update emits one change signal. The oldest row goes at 2,000; rows only grow at the end and leave at the
// front, so a hash from id to the row's serial number finds a row without scanning.
class FloorModel final : public QAbstractListModel {
public:
    int textWidth = 0;
    QFontMetrics metrics{QApplication::font()};

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rows_.size())
            return {};
        const Row& row = rows_[index.row()];
        if (role == Qt::DisplayRole)
            return row.text;
        if (role == Qt::SizeHintRole) {
            if (row.height < 0)
                row.height = metrics.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, row.text).height() + 8;
            return QSize(textWidth, row.height);
        }
        return {};
    }

    QString text(int row) const { return rows_[row].text; }

    void apply(const std::string& bytes) {
        const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()))).object();
        if (root.value("header").toObject().value("event").toString() != QLatin1String("result-generated"))
            return;
        const QJsonObject output = root.value("payload").toObject().value("output").toObject();
        const QJsonObject transcription = output.value("transcription").toObject();
        QString translation;
        for (const QJsonValue entry : output.value("translations").toArray()) {
            if (entry.toObject().value("lang").toString() == QLatin1String("de")) {
                translation = entry.toObject().value("text").toString();
                break;
            }
        }
        const qint64 id = transcription.value("sentence_id").toInteger();
        QString text = transcription.value("text").toString() + QLatin1Char('\n') + translation;
        if (const auto found = serials_.constFind(id); found != serials_.cend()) {
            const int row = int(*found - removed_);
            rows_[row].text = std::move(text);
            rows_[row].height = -1;
            const QModelIndex changed = index(row);
            emit dataChanged(changed, changed);
            return;
        }
        const int row = int(rows_.size());
        beginInsertRows({}, row, row);
        rows_.append(Row{id, std::move(text)});
        serials_.insert(id, removed_ + row);
        endInsertRows();
        if (rows_.size() > 2000) {
            beginRemoveRows({}, 0, 0);
            serials_.remove(rows_.front().id);
            rows_.removeFirst();
            ++removed_;
            endRemoveRows();
        }
    }

private:
    struct Row {
        qint64 id = 0;
        QString text;
        mutable int height = -1; // measured when first asked for
    };
    QList<Row> rows_;
    QHash<qint64, qint64> serials_; // id -> serial number of its row
    qint64 removed_ = 0;             // rows removed from the front so far
};

double runFloor(const std::vector<std::string>& fill, const std::vector<std::string>& timed, Rows& rows) {
    FloorModel floor;
    QListView view;
    view.setWordWrap(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view.setModel(&floor);
    view.resize(844, 540);
    view.show();
    floor.metrics = QFontMetrics(view.font());
    floor.textWidth = view.viewport()->width() - 8;
    for (const auto& bytes : fill)
        floor.apply(bytes);
    QApplication::processEvents();
    const auto start = Clock::now();
    int applied = 0;
    for (const auto& bytes : timed) {
        floor.apply(bytes);
        if (++applied % messagesPerFrame == 0) {
            view.scrollToBottom();
            QApplication::processEvents();
        }
    }
    view.scrollToBottom();
    QApplication::processEvents();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rows.clear();
    for (int row = 0; row < floor.rowCount(); ++row)
        rows.push_back(floor.text(row).toStdString());
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = kivo::bench::roundsArgument(argc, argv, 2, 5);
    std::vector<std::string> fill, timed;
    makeMessages(fill, timed, count);
    std::vector<double> ours, floor, ratios;
    Rows oursRows, floorRows;
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = runOurs(fill, timed, oursRows);
            b = runFloor(fill, timed, floorRows);
        } else {
            b = runFloor(fill, timed, floorRows);
            a = runOurs(fill, timed, oursRows);
        }
        ours.push_back(a);
        floor.push_back(b);
        ratios.push_back(a / b);
        if (oursRows != floorRows) {
            std::printf("outputs equal (rows): NO, ours %zu rows, floor %zu rows\n", oursRows.size(), floorRows.size());
            return 1;
        }
    }
    std::printf("messages: %zu after %zu to reach the cap; %d alternating rounds\n", timed.size(), fill.size(), rounds);
    std::printf("outputs equal (%zu rows, both texts of each): yes\n", oursRows.size());
    std::printf("live page ms:%s  median %.1f (%.1f us per message)\n", samples(ours).c_str(), median(ours),
                median(ours) * 1000 / double(timed.size()));
    std::printf("floor ms:    %s  median %.1f (%.1f us per message)\n", samples(floor).c_str(), median(floor),
                median(floor) * 1000 / double(timed.size()));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
