// The feature pages of a served aircraft: the real service program with the plug-in, the aircraft
// (with its gimbals) on a pseudo-terminal behind the extra serial port, and front ends from the
// service's own browser opening the payload-kit, payload-kit video, gimbal and vision-calibration
// routes under the aircraft's device key.
#include "UavJourneyFixture.h"

#include <gtest/gtest.h>

using namespace uavtest;
using namespace uavjourney;

namespace {

// Each route makes its page: a gimbal calibration through the payload kit and through the gimbal
// page reaches the gimbal each names, the video page has no commands, and the vision page refuses
// a distance test without a signed-in user; every request is answered once with its "SEQ".
TEST_F(UavJourneys, FeaturePagesAreServedUnderTheDeviceKey)
{
    StartService(QStringLiteral("UTC"));
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start(QJsonObject{{"name", kAircraft}}, {"--handlers", "gimbal"}));
    const QJsonObject arrival = Arrival(++m_arrivals);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    for (const char *route : {"/controller/payload_sdk/", "/controller/payload_sdk_video/", "/controller/loomet_debug_data/",
                              "/controller/vision_calibration/"})
        EXPECT_TRUE(arrival.value("SERVICE_LIST").toArray().contains(route + Key())) << route << Text(arrival);

    const struct
    {
        const char *route;
        QJsonObject request;
        QJsonObject reply;
        QJsonArray gimbal; // that received the calibration; empty: none
    } pages[] = {
        {"/controller/payload_sdk/", {{"CMD", "DoCail"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"position", 1}, {"cail_type", 2}}}},
         {{"ERROR", "success"}, {"SEQ", 1}}, {4, 2}},
        {"/controller/loomet_debug_data/", {{"CMD", "DoCail"}, {"SEQ", "two"}}, {{"ERROR", "success"}, {"SEQ", "two"}}, {4, 4}},
        {"/controller/payload_sdk_video/", {{"CMD", "DoCail"}, {"SEQ", 3}},
         {{"EXIST_COMMANDS", QJsonArray()}, {"SEQ", 3}}, {}},
        {"/controller/vision_calibration/", {{"CMD", "trigger_station_test"}, {"SEQ", 4.5}},
         {{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "user token is empty"}, {"SEQ", 4.5}}, {}},
    };
    for (const auto &page : pages) {
        SCOPED_TRACE(page.route);
        const int view = m_service.Open(page.route + Key());
        ASSERT_GE(view, 0);
        const auto calibrations = [&]() {
            int n = 0;
            if (!page.gimbal.isEmpty())
                for (const QJsonObject &f : Received(aircraft, 4, page.gimbal.at(1).toInt()))
                    n += f.value("cmd_set").toInt() == 0x04 && f.value("cmd_id").toInt() == 0x08 ? 1 : 0;
            return n;
        };
        const int before = calibrations();
        EXPECT_EQ(Ask(view, page.request), page.reply) << Text(Hub().Frames(view));
        // Behind a second round trip on the same page: no second answer to the first.
        Ask(view, {{"CMD", "no_such_command"}, {"SEQ", 99}});
        EXPECT_EQ(Hub().Replies(view, page.request.value("SEQ")).size(), 1);
        if (!page.gimbal.isEmpty()) {
            EXPECT_EQ(calibrations(), before + 1) << Trace(aircraft);
        }
    }
}

} // namespace
