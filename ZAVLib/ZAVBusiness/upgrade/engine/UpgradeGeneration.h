#pragma once
#include <cstdint>

// The upgrade generations a device's upgrade manager is switched to: each is one row of the
// manager's generation table, which says what firmware agent, pack-list refresher, upgrader and
// battery gate it builds. A manager is made in the standard generation.
enum class UpgradeGeneration : int32_t {
    Standard = 0,                // version-list agent and refresher, first-generation upgrader
    SecondGeneration = 1,        // pack agent and refresher, second-generation upgrader
    PayloadPackList = 2,         // pack agent, the payload's pack-list refresher
    ThirdGeneration = 3,         // pack agent, third-generation upgrader
    RegisterProtocol = 4,        // the register protocol's agent, refresher and upgrader
    LocalPayload = 5,            // the local payload upgrader
    ProductSecondGeneration = 6, // pack agent; the second-generation upgrader for the product that has one
};

// Whom the second generation is built for.
enum class UpgradeVariant : int32_t {
    Plain = 0,
    Aircraft = 1,         // simulated progress after the reboot, with the product's tick
    RemoteController = 2, // the remote controller's battery gate; simulated progress for its product
    GroupedPackets = 3,   // the remote controller asking for grouped V1 data packets (single ones go)
};
