#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>

#include <functional>
#include <vector>

// A dialogue with a device's FTP server kept as one table of steps run in order, on the general
// step engine (ZAVSteps) in the form the exporters call it. Each step
// begins with the continuation it calls once: (true, {}) to go on, or (false, its failure
// object). The first failure ends the run with that step's code; the end of the table ends it with
// success. The run holds the owner's watch: once it dies no step begins, no late answer goes on
// and nothing is reported, so the steps may use their owner freely.
class ZAV_EXPORT ZAVExportSteps
{
public:
    using Next = std::function<void(bool ok, QJsonObject error)>;
    struct Step
    {
        int failCode; // what a failure of this step answers with (the front end's step number)
        std::function<void(Next next)> begin;
    };
    using End = std::function<void(bool ok, int failCode, QJsonObject error)>;

    static void Run(std::vector<Step> steps, ZAVLifeWatch watch, End end);
};
