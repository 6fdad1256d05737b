#pragma once
// Agents of the upgrade service whose answers a test can wait for. A test that holds the clock by
// hand moves it only while no answer of an agent is on its way: a server answering in real time
// then never sees its request's guard run out under the test's hand, and no answer is overtaken
// by a move of the clock.
#include "ZAVFirmwareServiceAgent.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <utility>

namespace upgradetest {

// How many calls of an agent are still to be answered.
class AnswerCount
{
public:
    bool Pending() const { return *m_open > 0; }

protected:
    // The reply counted: one more call open now, one less when it is answered.
    ZAVFirmwareServiceAgent::Reply Counted(ZAVFirmwareServiceAgent::Reply reply)
    {
        ++*m_open;
        return [open = m_open, reply = std::move(reply)](bool ok, const QJsonObject &result) {
            --*open;
            if (reply)
                reply(ok, result);
        };
    }

private:
    // Shared with the replies, which may outlive the agent.
    std::shared_ptr<int> m_open = std::make_shared<int>(0);
};

// A real agent with its list and download calls counted.
template <typename Agent>
class Watched : public Agent, public AnswerCount
{
public:
    using Agent::Agent;
    void GetConfigInfo(const QString &product, ZAVFirmwareServiceAgent::Reply callback) override
    {
        Agent::GetConfigInfo(product, Counted(std::move(callback)));
    }
    void GetFirmwareData(const QString &version, ZAVFirmwareServiceAgent::Reply callback) override
    {
        Agent::GetFirmwareData(version, Counted(std::move(callback)));
    }
};

// True while a call of the agent is on its way; never for an agent that is not counted.
inline bool AnswerPending(const std::shared_ptr<ZAVFirmwareServiceAgent> &agent)
{
    const auto *counted = dynamic_cast<const AnswerCount *>(agent.get());
    return counted && counted->Pending();
}

} // namespace upgradetest
