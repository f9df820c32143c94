#include <gio/gio.h>

#include "platform/opener.h"

namespace {

// Nobody waits for an answer: a failure to open is dropped.
void launch(const char* uri) {
    g_autoptr(GError) error = nullptr;
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
}

class GioOpener : public Opener {
  public:
    void openUri(const std::string& uri) override {
        // The desktop starts the handler of whatever scheme it is given; only the browser is
        // meant here.
        g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
        if (!scheme ||
            (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0))
            return;
        launch(uri.c_str());
    }
    void openFile(const std::filesystem::path& file) override {
        g_autofree gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (uri) launch(uri);
    }
};

}  // namespace

std::shared_ptr<Opener> desktopOpener() {
    return std::make_shared<GioOpener>();
}
