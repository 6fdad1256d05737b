#pragma once

// Tries and waits of the identifiers' device requests and timers. The defaults are the values the
// devices are known to need; tests shorten them. Requests whose tries are fixed by their command
// set (serial numbers, upgrade role, firmware information, attribute text, controller probe) are
// not listed: they follow the request engine's clock.
struct tagIDENTIFY_TIMING
{
    // General command 0x01, the first question to a device.
    int versionTries = 20;
    int versionTimeoutMs = 150;
    // A device under upgrade sends its upgrade pushes first; identification waits this long.
    int upgradeDelayMs = 3000;
    // Version of the short-name module and of the flight controller.
    int shotNameTries = 10;
    int shotNameTimeoutMs = 1000;
    int fcBoardTries = 10;
    int fcBoardTimeoutMs = 100;
    // Disk-mode query (general command 0x44).
    int diskModeTries = 5;
    int diskModeTimeoutMs = 800;
    // Package version (0x4F kind 4) and the chunks of the pack configuration (0x4F kind 1).
    int packageVersionTries = 20;
    int packageVersionTimeoutMs = 500;
    int packCfgTries = 3;
    int packCfgTimeoutMs = 5000;
    // Loader test of the general identifier (general command 0x0C).
    int statusTries = 5;
    int statusTimeoutMs = 1500;
    // Remote-controller set-up check: one question of tries x time-out, asked up to
    // rcSetupAttempts times, rcSetupRetryMs apart.
    int rcSetupTries = 3;
    int rcSetupTimeoutMs = 1000;
    int rcSetupRetryMs = 5000;
    int rcSetupAttempts = 12;
};
