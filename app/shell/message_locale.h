// The language the application's texts are shown in.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace velora::ui {

// The locales that have message tables (English holds every text).
const QStringList& supportedMessageLocales();

// The locale of the texts: the user's setting when it names one, else the system's message
// locale as the environment gives it: LANGUAGE (a colon-separated list of preferences, ignored
// when the messages locale is C or POSIX), then the first set of LC_ALL, LC_MESSAGES and LANG.
// Each candidate loses its encoding and modifier ("zh_CN.UTF-8@x" -> "zh_CN") and is matched
// against the supported locales by language and country, else by language alone (so "zh_TW" is
// shown in "zh_CN"); the first candidate that matches wins, "en" when none does.
QString messageLocale(const QString& setting, const std::function<QString(const char*)>& env);

// The same from the process environment.
QString systemMessageLocale(const QString& setting = {});

}  // namespace velora::ui
