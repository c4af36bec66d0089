#include "app/managers/qt/tray_native.h"

#include <QCursor>
#include <QIcon>

namespace velora::shell {

namespace json = boost::json;

QtTrayNative::QtTrayNative(std::function<void(std::string_view, const json::value&)> calls,
                           QObject* parent)
    : QObject(parent), calls_(std::move(calls)), menu_(std::make_unique<QMenu>()) {}

QtTrayNative::~QtTrayNative() = default;

bool QtTrayNative::buildMenu(const json::array& items) {
  menu_->clear();
  for (const auto& v : items) {
    const json::object* m = v.if_object();
    if (!m) return false;
    const json::value* id = m->if_contains("id");
    const json::value* type = m->if_contains("type");
    if (!id || !id->is_int64() || !type || !type->is_string()) return false;
    if (type->as_string() == "separator") {
      menu_->addSeparator();
      continue;
    }
    const json::value* label = m->if_contains("label");
    if (!label || !label->is_string()) return false;
    QAction* a = menu_->addAction(QString::fromUtf8(label->as_string().data(),
                                                    qsizetype(label->as_string().size())));
    const json::value* enabled = m->if_contains("enabled");
    a->setEnabled(!enabled || !enabled->is_bool() || enabled->as_bool());
    bool shownChecked = false;
    if (type->as_string() == "checkbox") {
      a->setCheckable(true);
      const json::value* checked = m->if_contains("checked");
      shownChecked = checked && checked->is_bool() && checked->as_bool();
      a->setChecked(shownChecked);
    }
    const int64_t n = id->as_int64();
    // Qt flips a checkable item itself when it is chosen; the mark is put back first, so that it
    // shows what the application holds until a rebuilt menu says otherwise (a choice that changes
    // nothing, or a switch that failed, leaves no false mark).
    connect(a, &QAction::triggered, this, [this, a, n, shownChecked] {
      if (a->isCheckable()) a->setChecked(shownChecked);
      calls_("onMenuItemSelected", json::object{{"id", n}});
    });
  }
  return true;
}

orvane::Result<bool> QtTrayNative::show(const json::object& args) {
  const json::value* menu = args.if_contains("menu");
  if (!menu || !menu->is_array() || !buildMenu(menu->as_array())) return false;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
              if (r == QSystemTrayIcon::Context) {
                calls_("onMenuRequested", nullptr);
              } else {
                calls_("onIconActivated", nullptr);
              }
            });
    icon_->setContextMenu(menu_.get());
  }
  if (const json::value* icon = args.if_contains("icon"); icon && icon->is_object()) {
    if (const json::value* path = icon->as_object().if_contains("path"); path && path->is_string()) {
      iconPath_ = QString::fromUtf8(path->as_string().c_str());
      icon_->setIcon(QIcon(iconPath_));
    }
  }
  if (const json::value* tip = args.if_contains("toolTip"); tip && tip->is_string()) {
    icon_->setToolTip(QString::fromUtf8(tip->as_string().c_str()));
  }
  icon_->show();
  return icon_->isVisible();
}

orvane::Status QtTrayNative::hide() {
  if (icon_) icon_->hide();
  return orvane::Ok();
}

orvane::Status QtTrayNative::openMenu() {
  menu_->popup(QCursor::pos());
  return orvane::Ok();
}

}  // namespace velora::shell
