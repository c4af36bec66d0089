/*
 * Turns the user's setting and a few environment variables into one of four locale codes.
 * Candidates are tried in order of preference and go through the same cleaning and matching, so
 * the result is always a member of the supported list, with "en" as the last resort.
 */
#include "app/shell/message_locale.h"

#include <QtGlobal>

namespace velora::ui {

const QStringList& supportedMessageLocales() {
  static const QStringList locales{QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ru"),
                                   QStringLiteral("zh_CN")};
  return locales;
}

namespace {

QString bare(QString name) {
  name = name.section('.', 0, 0).section('@', 0, 0).trimmed();
  name.replace('-', '_');
  return name;
}

QString match(const QString& candidate) {
  const QString name = bare(candidate);
  if (name.isEmpty()) return {};
  const QString language = name.section('_', 0, 0).toLower();
  // The second part counts as the country whatever it holds: "zh-hant-tw" gives "zh_HANT", which
  // is not in the list, so the language decides and "zh_CN" is returned.
  const QString country = name.section('_', 1, 1).toUpper();
  const QString full = country.isEmpty() ? language : language + '_' + country;
  const auto& supported = supportedMessageLocales();
  if (supported.contains(full)) return full;
  for (const QString& s : supported) {
    if (s.section('_', 0, 0) == language) return s;
  }
  return {};
}

}  // namespace

QString messageLocale(const QString& setting, const std::function<QString(const char*)>& env) {
  if (QString m = match(setting); !m.isEmpty()) return m;
  QString messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = env(name);
    if (!messages.isEmpty()) break;
  }
  QStringList candidates;
  const QString plain = bare(messages);
  // "C.UTF-8" is cut to "C" here, so LANGUAGE is skipped and the answer is "en". When all three
  // variables are empty, LANGUAGE is still read.
  if (plain != QLatin1String("C") && plain != QLatin1String("POSIX")) {
    candidates = env("LANGUAGE").split(':', Qt::SkipEmptyParts);
  }
  candidates << messages;
  for (const QString& c : candidates) {
    if (QString m = match(c); !m.isEmpty()) return m;
  }
  return QStringLiteral("en");
}

QString systemMessageLocale(const QString& setting) {
  return messageLocale(setting, [](const char* name) { return qEnvironmentVariable(name); });
}

}  // namespace velora::ui
