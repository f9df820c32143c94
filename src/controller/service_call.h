#pragma once
// Requests to the service made by the controller: run on a worker, answered on the loop.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "controller/controller.h"
#include "platform/thread_pool.h"

namespace ServiceCall {

// The text shown for a failed service request.
std::string failureText(const std::exception_ptr& error);

// Runs `work` on a worker, then `done(controller, answer, error)` on the loop while the
// controller lives; `answer` is empty when `work` threw, and `error` is what it threw.
template <class Work, class Done>
void inBackground(Controller& c, Work work, Done done) {
    using Answer = std::optional<std::decay_t<decltype(work())>>;
    std::weak_ptr<Controller> weak = c.weak_from_this();
    ThreadPool::shared().post([weak, work, done] {
        Answer answer;
        std::exception_ptr error;
        try {
            answer = work();
        } catch (...) {
            error = std::current_exception();
        }
        auto c = weak.lock();
        if (!c) return;
        // The reference goes with the task and is dropped there: should it be the last, the
        // controller is released on the loop, never on this thread.
        Controller* raw = c.get();
        raw->main([weak, c = std::move(c), answer, error, done]() mutable {
            c.reset();
            if (auto live = weak.lock()) done(*live, answer, error);
        });
    });
}

}  // namespace ServiceCall
