#include <gio/gio.h>

#include "platform/opener.h"

namespace {

class GioOpener : public Opener {
  public:
    void openUri(const std::string& uri) override {
        // Nobody waits for an answer: a failure to open is dropped.
        g_autoptr(GError) error = nullptr;
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    }
    void openFile(const std::filesystem::path& file) override {
        g_autofree gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (!uri) return;
        openUri(uri);
    }
};

}  // namespace

std::shared_ptr<Opener> desktopOpener() {
    return std::make_shared<GioOpener>();
}
