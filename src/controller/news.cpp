// The news request.
#include "controller/controller.h"
#include "core/http.h"
#include "platform/thread_pool.h"
#include "storage/deployment.h"

// Fetches the changelog on a pool thread and passes it to the page from the loop; an exception or
// a body that is not a JSON object ends it silently, and the weak pointer lets the controller go
// away in the meantime.
void Controller::fetchNews() {
    std::weak_ptr<Controller> weak = weak_from_this();
    auto loop = loop_;
    const std::string url = Deployment::current().serviceBase + "/static/download/changelog.json";
    ThreadPool::shared().post([weak, loop, url] {
        std::optional<Json> data;
        try {
            HTTP::Request request;
            request.url = url;
            auto result = HTTP::send(request, std::nullopt, 60);
            data = J::parse(result.body);
        } catch (const std::exception&) {
        }
        if (!data || !data->is_object()) return;
        loop->post([weak, data = std::move(*data)] {
            if (auto self = weak.lock()) self->push({{"evt", "news"}, {"data", data}});
        });
    });
}
