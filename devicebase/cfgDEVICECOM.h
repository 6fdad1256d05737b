#pragma once
#include <QDomNode>
#include <QString>
#include <map>

// One device of the service's built-in device description: its type and, by name, the elements
// that describe it.
struct cfgDEVICECOM
{
    QString type;
    std::map<QString, QDomNode> nodes;
};
