#pragma once
#include "ZAVExport.h"
#include "tagVERSION.h"
#include <QString>

// A version read from the text that servers and configuration files write: format 1 takes four
// dotted byte fields ("01.02.03.04"), format 2 two byte fields and a 16-bit build ("01.02.0772").
// Missing or non-numeric fields read as 0; the text is rendered again from the packed number, so
// equal versions always carry equal texts, unless a field is too wide for its place: the number
// keeps its low bits and the text stays as given.
ZAV_EXPORT tagVERSION VersionFromText(const QString &text, uint8_t format);
