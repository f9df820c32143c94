#pragma once
// MainLoop over a GLib main context (the default one unless told otherwise). The caller runs
// the context, for example with g_main_loop_run.
#include <glib.h>

#include "platform/main_loop.h"

class GLibLoop : public MainLoop {
  public:
    explicit GLibLoop(GMainContext* context = nullptr);
    ~GLibLoop() override;
    GLibLoop(const GLibLoop&) = delete;
    GLibLoop& operator=(const GLibLoop&) = delete;

    void post(Block block) override;
    using MainLoop::every;
    TimerPtr every(Duration interval, Block tick) override;
    Clock::time_point now() const override { return Clock::now(); }

    GMainContext* context() const { return context_; }

  private:
    GMainContext* context_;
};
