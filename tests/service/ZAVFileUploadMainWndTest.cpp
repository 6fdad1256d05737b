// The upload window driven through its widgets: clicks with QTest, the modal boxes answered as
// a user would, and the state cell's picture compared with a cell drawn for the same state.
#include "UploadOperaterCustomWdgt.h"
#include "UploadStateCustomWdgt.h"
#include "ZAVFileUploadMainWnd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Drives upload windows built from made-up records and checks their rows, signals, buttons, page
// number and modal boxes. Record supplies the items, the fixture's helpers fetch a row's cell
// widgets and their buttons, and signal spies count what the window reports. A BoxAnswer has to be
// armed before the call that opens a box, since that call does not return until the box is
// answered. Each test builds its own windows, so no rows carry over from one test to the next.
FileUploadItem Record(const QString &caseId, UploadState state, int progress = 0)
{
    FileUploadItem item;
    item.upload_time = 1702650000123;
    item.case_id = caseId;
    item.user_account = "pilot@example.org";
    item.file_path = "/var/log/flight/" + caseId + ".log";
    item.file_name = caseId + ".log";
    item.upload_state = state;
    item.upload_progress = progress;
    return item;
}

// Answers the next modal box with the given button and hands back its text.
struct BoxAnswer
{
    // Filled in just before the box is answered; seen stays false if no box was answered, so tests
    // check it as proof that one opened.
    QString title, text;
    bool seen = false;
    // Only queues the answer and returns at once. The box's own event loop then runs the timer
    // while the click that opened it is still waiting. The lambda writes through this, so the
    // BoxAnswer must outlive the answer.
    void Arm(QMessageBox::StandardButton button)
    {
        // Held by a shared pointer because the function queues itself again after Arm has returned
        // and its locals are gone.
        auto tryAnswer = std::make_shared<std::function<void()>>();
        *tryAnswer = [this, button, tryAnswer]() {
            // The cast gives null both when no modal widget is up and when it is not a message
            // box; either way the next pass of the event loop tries again.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                QTimer::singleShot(0, *tryAnswer);
                return;
            }
            // Title and text are copied before the click, because the click ends the box and it
            // may be gone afterwards.
            title = box->windowTitle();
            text = box->text();
            seen = true;
            // The box must offer the armed button, as button() returns null for one it does not
            // have.
            box->button(button)->click();
        };
        QTimer::singleShot(0, *tryAnswer);
    }
};

class UploadWindowTest : public ::testing::Test
{
protected:
    UploadOperaterCustomWdgt *Actions(ZAVFileUploadMainWnd &w, int row)
    {
        // Null when the cell holds no widget of this type; the tests use the result unchecked, so
        // the row must exist.
        return qobject_cast<UploadOperaterCustomWdgt *>(w.Table()->cellWidget(row, ZAVFileUploadMainWnd::kOperate));
    }
    UploadStateCustomWdgt *State(ZAVFileUploadMainWnd &w, int row)
    {
        return qobject_cast<UploadStateCustomWdgt *>(w.Table()->cellWidget(row, ZAVFileUploadMainWnd::kState));
    }
    // Looks the button up by object name at any depth in the cell, so renaming it in the widget
    // breaks these tests.
    QPushButton *Button(QWidget *cell, const char *name) { return cell->findChild<QPushButton *>(name); }
    // Which of clear, stop, upload again, copy are shown ("csrc" letters, "-" for hidden).
    QString Shown(QWidget *cell)
    {
        QString out;
        // The order here fixes the order of the letters: a finished record, with all but stop
        // shown, gives "c-ry".
        const std::pair<const char *, char> buttons[] = {
            {"clear_record_btn_", 'c'}, {"cancel_upload_btn_", 's'}, {"reupload_record_btn_", 'r'}, {"copy_caseid_btn_", 'y'}};
        // isVisibleTo asks whether the button would show if the cell did, so this also works in
        // tests that never show the window.
        for (const auto &b : buttons)
            out += Button(cell, b.first)->isVisibleTo(cell) ? QChar(b.second) : QChar('-');
        return out;
    }
};

TEST_F(UploadWindowTest, OpensWithOneRowPerRecord)
{
    ZAVFileUploadMainWnd window({Record("KV2-A", UploadFinish, 100), Record("KV2-B", UploadFailed, 36)});
    EXPECT_EQ(QStringLiteral("ZAVFileUploadMainWnd"), window.objectName());
    EXPECT_EQ(QSize(900, 400), window.size());
    EXPECT_EQ(1, window.CurrentPage());
    ASSERT_EQ(2, window.Table()->rowCount());
    EXPECT_EQ(0, window.FindRowByCaseId("KV2-A"));
    EXPECT_EQ(1, window.FindRowByCaseId("KV2-B"));
    EXPECT_EQ(-1, window.FindRowByCaseId("KV2-C"));
    // The expected text goes through the same local time conversion, so the check does not depend
    // on the machine's time zone.
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(1702650000123).toString("yyyy-MM-dd hh:mm:ss"),
              window.Table()->item(0, 0)->text());
    EXPECT_EQ(QStringLiteral("KV2-A.log"), window.Table()->item(0, 1)->text());
    EXPECT_EQ(QStringLiteral("KV2-A.log"), window.Table()->item(0, 1)->toolTip());
    EXPECT_EQ(QStringLiteral("pilot@example.org"), window.Table()->item(0, 3)->text());
    EXPECT_FALSE(window.Table()->item(0, 2)->flags() & Qt::ItemIsEditable);

    // The page number is 0 without items, becomes 1 with the first row and falls back to 0 when
    // the count is set to 0.
    ZAVFileUploadMainWnd empty({});
    EXPECT_EQ(0, empty.CurrentPage());
    empty.AddUploadItemRow(Record("KV2-N", ToUpload), true);
    EXPECT_EQ(1, empty.CurrentPage());
    empty.SetItemsCount(0);
    EXPECT_EQ(0, empty.CurrentPage());
}

TEST_F(UploadWindowTest, EachStateShowsItsTextBarAndButtons)
{
    struct Case
    {
        // A plain int, so that the table can also hold 9, which must show "Unknown Error" and no
        // buttons.
        int state;
        const char *label;
        const char *style;
        bool bar;
        const char *buttons;
    };
    const Case cases[] = {
        {0, "To Upload", "color:red;", false, "-s--"},       {1, "Uploading", "color:orange;", true, "-s--"},
        {2, "Upload Failed", "color:red;", true, "--r-"},    {3, "Upload Finish", "color:green;", false, "c-ry"},
        {4, "Upload Interrupted", "color:red;", false, "c-r-"}, {9, "Unknown Error", "color:red;", false, "----"},
    };
    ZAVFileUploadMainWnd window({Record("KV2-S", ToUpload)});
    // All cases run on the same row, so each one must also undo the one before: the bar shown for
    // state 2 has to be hidden again for state 3.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        window.UpdateUploadItem(Record("KV2-S", UploadState(c.state), 40 + c.state));
        UploadStateCustomWdgt *state = State(window, 0);
        EXPECT_EQ(QString(c.label), state->StateLabel()->text());
        EXPECT_EQ(QString(c.style), state->StateLabel()->styleSheet());
        EXPECT_EQ(c.bar, state->ProgressBar()->isVisibleTo(state));
        EXPECT_EQ(QString(c.buttons), Shown(Actions(window, 0)));
    }
    // Failed keeps the bar where the upload stopped; uploading moves it.
    window.UpdateUploadItem(Record("KV2-S", Uploading, 63));
    window.UpdateUploadItem(Record("KV2-S", UploadFailed, 0));
    // The failed record carries progress 0, so 63 can only be left over from the upload update
    // before it.
    EXPECT_EQ(63, State(window, 0)->ProgressBar()->value());
    // A record without a row changes nothing.
    window.UpdateUploadItem(Record("KV2-OTHER", UploadFinish));
    EXPECT_EQ(1, window.Table()->rowCount());
}

TEST_F(UploadWindowTest, StopAndUploadAgainFromTheRow)
{
    ZAVFileUploadMainWnd window({Record("KV2-R", Uploading, 50)});
    window.show();
    QSignalSpy cancels(&window, &ZAVFileUploadMainWnd::sigCancelUplpadItem);
    QSignalSpy again(&window, &ZAVFileUploadMainWnd::sigReUplpadItem);
    // This pointer is used until the end of the test, which relies on updates changing the row's
    // cell in place and not replacing it.
    QPushButton *stop = Button(Actions(window, 0), "cancel_upload_btn_");
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_EQ(1, cancels.size());
    EXPECT_EQ(QStringLiteral("KV2-R"), cancels[0][0].toString());
    // More progress in the same upload must not enable stop again once it was clicked.
    window.UpdateUploadItem(Record("KV2-R", Uploading, 55));
    EXPECT_FALSE(stop->isEnabled());
    // Leaving the uploading state and entering it again counts as a new upload, for which stop
    // works again.
    window.UpdateUploadItem(Record("KV2-R", UploadInterrupted, 55));
    window.UpdateUploadItem(Record("KV2-R", Uploading, 10));
    EXPECT_TRUE(stop->isEnabled());

    window.UpdateUploadItem(Record("KV2-R", UploadFailed, 10));
    QTest::mouseClick(Button(Actions(window, 0), "reupload_record_btn_"), Qt::LeftButton);
    ASSERT_EQ(1, again.size());
    // No update was sent since the click: the window itself puts the row back to "To Upload".
    EXPECT_EQ(QStringLiteral("To Upload"), State(window, 0)->StateLabel()->text());
    EXPECT_FALSE(State(window, 0)->ProgressBar()->isVisibleTo(State(window, 0)));
    EXPECT_EQ(QStringLiteral("-s--"), Shown(Actions(window, 0)));
    // Stop is shown at this point, as the "s" above says, but cannot be clicked yet.
    EXPECT_FALSE(stop->isEnabled());
}

TEST_F(UploadWindowTest, ClearingRowsAndAll)
{
    ZAVFileUploadMainWnd window({Record("KV2-1", UploadFinish), Record("KV2-2", UploadInterrupted)});
    window.show();
    QSignalSpy removed(&window, &ZAVFileUploadMainWnd::sigRemoveItem);
    QSignalSpy removedAll(&window, &ZAVFileUploadMainWnd::sigRemoveAllItem);
    QTest::mouseClick(Button(Actions(window, 0), "clear_record_btn_"), Qt::LeftButton);
    ASSERT_EQ(1, removed.size());
    EXPECT_EQ(QStringLiteral("KV2-1"), removed[0][0].toString());
    EXPECT_EQ(1, window.CurrentPage());
    // An id without a row is still reported, so the count goes from 1 to 2 while the remaining row
    // stays.
    window.OnClearUploadRecordItem("KV2-GONE");
    EXPECT_EQ(2, removed.size());
    EXPECT_EQ(1, window.Table()->rowCount());

    QPushButton *clearAll = window.findChild<QPushButton *>("clear_all_btn_");
    BoxAnswer no;
    no.Arm(QMessageBox::No);
    QTest::mouseClick(clearAll, Qt::LeftButton);
    EXPECT_TRUE(no.seen);
    EXPECT_EQ(QStringLiteral("Tips"), no.title);
    // Answering No must leave both the signal and the rows alone.
    EXPECT_EQ(0, removedAll.size());
    EXPECT_EQ(1, window.Table()->rowCount());
    for (int round = 0; round < 2; ++round) {
        // Also an empty table asks and, answered yes, reports the clearing.
        BoxAnswer yes;
        // Each round needs a fresh BoxAnswer, since Arm answers one box and seen is not reset.
        yes.Arm(QMessageBox::Yes);
        window.OnClearAllUploadRecord();
        EXPECT_TRUE(yes.seen);
        // The spy keeps counting across rounds: 1 after clearing the last row, 2 after clearing
        // the empty table.
        EXPECT_EQ(round + 1, removedAll.size());
        EXPECT_EQ(0, window.Table()->rowCount());
        EXPECT_EQ(0, window.CurrentPage());
    }
}

TEST_F(UploadWindowTest, StartUploadNeedsAPath)
{
    ZAVFileUploadMainWnd window({});
    window.show();
    QSignalSpy uploads(&window, &ZAVFileUploadMainWnd::sigUploadFile);
    QPushButton *start = window.findChild<QPushButton *>("upload_local_file_btn_");
    BoxAnswer warning;
    warning.Arm(QMessageBox::Ok);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_TRUE(warning.seen);
    EXPECT_EQ(QStringLiteral("Warning!"), warning.title);
    EXPECT_EQ(QStringLiteral("No file select!"), warning.text);
    EXPECT_EQ(0, uploads.size());
    // The space in the name checks that the path reaches the signal unchanged, without quoting or
    // splitting.
    window.SetLocalFilePath("/var/log/flight/a b.log");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(1, uploads.size());
    EXPECT_EQ(QStringLiteral("/var/log/flight/a b.log"), uploads[0][0].toString());
    EXPECT_EQ(QStringLiteral("/var/log/flight/a b.log"), window.GetLocalFilePath());
}

TEST_F(UploadWindowTest, CopyCaseIdAndCloseOnlyHides)
{
    ZAVFileUploadMainWnd window({Record("KV2-COPY", UploadFinish)});
    window.show();
    BoxAnswer info;
    info.Arm(QMessageBox::Ok);
    QTest::mouseClick(Button(Actions(window, 0), "copy_caseid_btn_"), Qt::LeftButton);
    EXPECT_TRUE(info.seen);
    EXPECT_EQ(QStringLiteral("Follow text has been copied to clipboard: KV2-COPY"), info.text);
    // The clipboard gets the bare case id, without the sentence shown in the box.
    EXPECT_EQ(QStringLiteral("KV2-COPY"), QApplication::clipboard()->text());
    // The window lives on the stack, so closing must not delete it; its table is read again right
    // after.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(1, window.Table()->rowCount());
}

// The state cell's picture follows its state and progress: another state or another progress
// draws another picture, and coming back draws the first one again.
TEST_F(UploadWindowTest, StateCellPictureFollowsTheRecord)
{
    ZAVFileUploadMainWnd window({Record("KV2-P", Uploading, 70)});
    window.show();
    // Pictures are taken only once the window is exposed, so that the first one is not drawn
    // before the cell has its final size.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Fetches the cell anew for each picture, so the comparison holds even if an update were to
    // replace the widget.
    auto shot = [&] { return State(window, 0)->grab().toImage(); };
    const QImage uploading70 = shot();
    window.UpdateUploadItem(Record("KV2-P", UploadFinish, 100));
    EXPECT_NE(uploading70, shot());
    // Differs from the first picture by a single step of progress, 71 against 70, and that must
    // already be visible.
    window.UpdateUploadItem(Record("KV2-P", Uploading, 71));
    EXPECT_NE(uploading70, shot());
    window.UpdateUploadItem(Record("KV2-P", Uploading, 70));
    // Images compare by their pixels, so anything left over from the finished state or from 71
    // would fail here.
    EXPECT_EQ(uploading70, shot());
}

} // namespace
