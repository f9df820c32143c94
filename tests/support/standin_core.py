#!/usr/bin/python3
# A stand-in core: records how it was started (arguments, environment, standard streams,
# configuration) into $STANDIN_OUT, then behaves as the configuration asks.
import json, os, signal, socket, sys, time
out = os.environ.get("STANDIN_OUT", "/nonexistent")
rec = {"args": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ),
       "stdout": os.readlink("/proc/self/fd/1"), "stderr": os.readlink("/proc/self/fd/2"),
       "stdin": os.readlink("/proc/self/fd/0")}
if sys.argv[1:3] == ["run", "-c"]:
    st = os.stat(sys.argv[3])
    rec["mode"] = st.st_mode & 0o777
    text = open(sys.argv[3]).read()
else:
    text = sys.stdin.read()
rec["config"] = text
cfg = json.loads(text) if text.startswith("{") else {}
# The time of the first SIGTERM: a repeated one (stopAll sends another to a core still going
# down) must not move it. The repeated one runs this handler again inside the first, which then
# never resumes, so each run writes the whole file afresh, with the first time.
first = None
def mark(sig, frame):
    global first
    if first is None:
        first = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    path = os.path.join(out, "%d.term" % os.getpid())
    with open(path + ".tmp", "w") as f:
        f.write(str(first))
    os.replace(path + ".tmp", path)
    time.sleep(cfg.get("termDelay", 0))
    sys.exit(0)
if cfg.get("ignoreTerm"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, mark)
# Recorded once the signal handling is in place.
tmp = os.path.join(out, "%d.tmp" % os.getpid())
with open(tmp, "w") as f:
    json.dump(rec, f)
os.rename(tmp, os.path.join(out, "%d.json" % os.getpid()))
if "listen" in cfg:
    time.sleep(cfg.get("delay", 0))
    s = socket.socket()
    s.bind(("127.0.0.1", cfg["listen"]))
    s.listen(4)
if cfg.get("exit") is not None:
    sys.exit(cfg["exit"])
while True:
    time.sleep(1)
