// The plug-in object against the simulated controller: device objects by key, the re-created
// models that get a new object on another device file (the old one goes at once, answering what it
// had pending, and leaves the record to its successor), removals during and outside an upgrade,
// and the six paths of the controller's views.
#include "RcDeviceFixture.h"

#include "ZAVDataExporterInterface.h"
#include "ZAVDeviceWork.h"
#include "ZAVRcConfig.h"

#include <gtest/gtest.h>

using namespace rctest;

// A key the map does not hold gets a new object and its Init; a second arrival of a model that is
// not re-created keeps the object and runs its Init again.
TEST_F(RcDeviceTest, ArrivalsMakeOrFindTheDeviceObject)
{
    SetList("rc_recreated_models", "re-a|re-b");
    auto record = Record("plain");
    Arrive(record);
    const std::shared_ptr<ZAVRcDevice> first = Device();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsKeepAliveRunning());
    first->EnableKeepAlive(false);
    record->file_name = QStringLiteral("/dev/elsewhere");
    Arrive(record);
    EXPECT_EQ(Device(), first);
    EXPECT_TRUE(first->IsKeepAliveRunning());
}

// The re-created models: the same device file keeps the object; another one makes a new object, the
// old one goes at once and answers its open request once, and the record keeps what its new owner
// was built from.
TEST_F(RcDeviceTest, ReCreatedModelsGetANewObjectOnAnotherDeviceFile)
{
    SetList("rc_recreated_models", "re-a|re-b");
    ModuleFacts("rc", At(6, 0), {{"finish_after", QJsonValue::Null}});
    for (const char *model : {"re-a", "re-b"}) {
        SCOPED_TRACE(model);
        auto record = Record(model, model);
        Arrive(record);
        std::shared_ptr<ZAVRcDevice> first = Device(model);
        Arrive(record);
        EXPECT_EQ(Device(model), first);

        // A calibration polls on the old object, its start request open.
        auto answers = std::make_shared<std::vector<QJsonObject>>();
        first->rc_config->StartCalibrate([answers](const QJsonObject &r) { answers->push_back(r); });
        Settle();
        ASSERT_TRUE(first->rc_config->IsPolling());
        const std::weak_ptr<ZAVRcDevice> old = first;
        first.reset();

        // The host's new record of the device on its other file, under the same key.
        auto again = Record(model, model);
        again->file_name = QStringLiteral("/dev/the-other-port");
        Arrive(again);
        EXPECT_TRUE(old.expired());
        ASSERT_TRUE(Device(model));
        EXPECT_EQ(&Device(model)->Attribute(), again.get());
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_EQ(answers->at(0).value("ERROR").toString(), "failure");
        EXPECT_EQ(again->device_name, model);
        EXPECT_TRUE(again->product_config);
        EXPECT_TRUE(Device(model)->IsKeepAliveRunning());
        RunOut();
        EXPECT_EQ(answers->size(), 1u);
    }
}

// A removal while an upgrade runs keeps the object for the controller's return; one without erases
// it (a later arrival builds a new object), and what was admitted on the device (an export) ends
// with one answer.
TEST_F(RcDeviceTest, RemovalsKeepTheObjectOnlyDuringAnUpgrade)
{
    SetList("rc_jkq_log_products", "jkq");
    ModuleFacts("rclog", At(6, 0), {{"files", QJsonObject{{"a.log", QString(QByteArray(4000, 'a').toHex())}}},
                                    {"gap_ms", 5}, {"chunk", 50}});
    auto record = Record("jkq");
    Arrive(record);
    const ZAVRcDevice *kept = Device().get();
    record->is_upgrading = 1;
    Remove(record);
    EXPECT_EQ(Device().get(), kept);
    record->is_upgrading = 0;
    Arrive(record);

    auto answers = std::make_shared<std::vector<QJsonObject>>();
    Device()->data_exporter->ExportDataFiles({{"save_path", zavtest::TempRoot() + "/rc-removal"}},
                                             [answers](const QJsonObject &r) { answers->push_back(r); });
    Settle();
    Remove(record);
    EXPECT_FALSE(Device());
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->at(0).value("ERROR").toString(), "failure");
    RunOut();
    EXPECT_EQ(answers->size(), 1u);
    Arrive(record);
    EXPECT_TRUE(Device());
}

// The six paths, the same table on every call.
TEST_F(RcDeviceTest, ThePathTableHoldsTheSixViews)
{
    const tagDEVICE_ATTRIBUTE record;
    const QStringList paths = dll->GetHandlerCreators(record).keys();
    EXPECT_EQ(paths, (QStringList{"/controller/config/user", "/controller/q7_ext", "/controller/upgrade", "/data_clean",
                                  "/rc_config", "/upgrade"}));
    EXPECT_EQ(&dll->GetHandlerCreators(record), &dll->GetHandlerCreators(record));
    EXPECT_EQ(dll->GetHandlerCreators(record).size(), 6);
}
