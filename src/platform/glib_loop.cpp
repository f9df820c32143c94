#include "platform/glib_loop.h"

#include <atomic>

namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<MainLoop::Block*>(data))();
    return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) {
    delete static_cast<MainLoop::Block*>(data);
}

// Shared by the handle and the source, so a tick that cancels its own timer stays valid.
struct TickState {
    MainLoop::Block tick;
    std::atomic<bool> cancelled{false};
};
using TickStatePtr = std::shared_ptr<TickState>;

gboolean runTick(gpointer data) {
    TickStatePtr state = *static_cast<TickStatePtr*>(data);
    if (state->cancelled) return G_SOURCE_REMOVE;
    state->tick();
    return state->cancelled ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void deleteTickState(gpointer data) {
    delete static_cast<TickStatePtr*>(data);
}

class GLibTimer : public MainLoop::Timer {
  public:
    GLibTimer(GSource* source, TickStatePtr state) : source_(source), state_(std::move(state)) {}
    ~GLibTimer() override {
        cancel();
        g_source_unref(source_);
    }
    void cancel() override {
        state_->cancelled = true;
        g_source_destroy(source_);
    }

  private:
    GSource* source_;
    TickStatePtr state_;
};

}  // namespace

GLibLoop::GLibLoop(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

GLibLoop::~GLibLoop() {
    g_main_context_unref(context_);
}

// An idle source rather than g_main_context_invoke: invoke runs the block at once when called
// on the owning thread, and a hop back to the loop must never re-enter the caller.
void GLibLoop::post(Block block) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Block(std::move(block)), deleteBlock);
    g_source_attach(source, context_);
    g_source_unref(source);
}

MainLoop::TimerPtr GLibLoop::every(Duration interval, Block tick) {
    auto state = std::make_shared<TickState>();
    state->tick = std::move(tick);
    GSource* source = g_timeout_source_new(guint(interval.count()));
    g_source_set_callback(source, runTick, new TickStatePtr(state), deleteTickState);
    g_source_attach(source, context_);
    return std::make_unique<GLibTimer>(source, std::move(state));
}
