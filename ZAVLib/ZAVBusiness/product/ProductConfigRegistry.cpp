#include "ProductConfigRegistry.h"

#include "FO100ProductConfig.h"
#include "FO107ProductConfig.h"
#include "FO135ProductConfig.h"
#include "IU114ProductConfig.h"
#include "IU163ProductConfig.h"
#include "JK142ProductConfig.h"
#include "QA1039ProductConfig.h"
#include "QA198ProductConfig.h"
#include "YF100ProductConfig.h"

namespace {

template <typename Config>
void Register(std::map<QString, std::shared_ptr<IProductConfig>> &configs)
{
    std::shared_ptr<IProductConfig> config = std::make_shared<Config>();
    const QString name = config->GetProductIdentity().ProductName;
    // A product whose name setting is missing cannot be looked up, and must not answer for the
    // empty name either; the key store has reported the missing setting.
    if (!name.isEmpty())
        configs.emplace(name, std::move(config));
}

} // namespace

ProductConfigRegistry &ProductConfigRegistry::Instance()
{
    // Built under the language's one-time initialisation: concurrent first callers wait for the
    // one that builds, and a build that throws leaves nothing behind, so the next call builds
    // again.
    static ProductConfigRegistry registry;
    return registry;
}

ProductConfigRegistry::ProductConfigRegistry()
{
    Register<QA198ProductConfig>(m_configs);
    Register<QA1039ProductConfig>(m_configs);
    Register<IU163ProductConfig>(m_configs);
    Register<IU114ProductConfig>(m_configs);
    Register<YF100ProductConfig>(m_configs);
    Register<JK142ProductConfig>(m_configs);
    Register<FO100ProductConfig>(m_configs);
    Register<FO135ProductConfig>(m_configs);
    Register<FO107ProductConfig>(m_configs);
}

std::shared_ptr<IProductConfig> ProductConfigRegistry::Find(const QString &productName) const
{
    const auto it = m_configs.find(productName);
    if (it != m_configs.end())
        return it->second;
    return std::make_shared<IProductConfig>();
}

std::map<int32_t, QList<IProductConfig::ProductIdentity>> ProductConfigRegistry::SelectByCategory(
    int32_t category, const QList<int32_t> &ids) const
{
    std::map<int32_t, QList<IProductConfig::ProductIdentity>> result;
    for (const auto &entry : m_configs) {
        const IProductConfig::ProductIdentity identity = entry.second->GetProductIdentity();
        if (identity.Category != category)
            continue;
        for (const int32_t id : ids) {
            if (identity.IdList.contains(id))
                result[id].append(identity);
        }
    }
    return result;
}
