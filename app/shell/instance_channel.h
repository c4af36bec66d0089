// The single-instance lock's channel: the instance that holds the data directory's lock listens
// on a local socket named after that directory; a second start on the same directory finds the
// lock taken, asks the running instance over the socket to bring its window to the front, and
// ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace velora::ui {

class InstanceChannel final : public QObject {
  Q_OBJECT

 public:
  // The socket of the instance owning homeDir: in the user's runtime directory (else the
  // temporary one), named after a digest of the directory so that the path stays short.
  static QString socketPath(const QString& homeDir);
  // Listens on path, replacing a socket left behind by an instance that ended abruptly (the
  // caller holds the lock, so no live instance owns it).
  bool listen(const QString& path);
  // Asks the instance listening on path to show its window; false when none answered within
  // timeoutMs.
  static bool askToShow(const QString& path, int timeoutMs);

 signals:
  void showRequested();

 private:
  QLocalServer server_;
};

}  // namespace velora::ui
