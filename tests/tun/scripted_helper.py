#!/usr/bin/python3
"""Stands in for the privileged helper where a test needs answers the real one never gives.

Invoked as the helper is: scripted_helper.py SOCKET UID. It reads its part from
the file "script" beside the socket, one step per line:

  launch-status N   exit with N at once instead of detaching (a failed launch), after
                    writing "launch output" to standard output
  launch-status N long
                    the same after writing thirty lines of a Russian message
  silent            detach and never connect
  rogue-greeting    first connect and greet with "X" (must be refused)
  reply TEXT        answer the next command with TEXT
  reply-fd TEXT     the same with a descriptor attached (the write end of a pipe); writes
                    "closed" to the file "fd-closed" once every copy of it is closed
  late TEXT         answer the next command with TEXT two seconds late
  hangup            read the next command and close the connection without an answer
  leave             close the connection at once, after the answer of the step before

Every command received goes to the file "commands", one per line, then "EOF" once the
application closes the connection; every start adds a line to "launches".
"""
import os
import socket
import sys
import time

sock_path = sys.argv[1]
here = os.path.dirname(sock_path)


def note(name, text):
    with open(os.path.join(here, name), "a") as f:
        f.write(text + "\n")


steps = [l.rstrip("\n") for l in open(os.path.join(here, "script")) if l.strip()]
note("launches", "x")
if steps and steps[0].startswith("launch-status "):
    words = steps[0].split()
    if words[2:] == ["long"]:
        print("Ошибка выполнения команды: в доступе отказано\n" * 30, end="", flush=True)
    else:
        print("launch output", flush=True)
    sys.exit(int(words[1]))

# Detach as the real helper does, so the launcher returns at once.
if os.fork() > 0:
    os._exit(0)
os.setsid()
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)

if steps and steps[0] == "silent":
    time.sleep(2)
    sys.exit(0)


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    return s


rogues = []
while steps and steps[0] == "rogue-greeting":
    steps.pop(0)
    rogue = connect()
    rogue.send(b"X")
    rogues.append(rogue)
    time.sleep(0.2)

s = connect()
s.send(b"H")
while True:
    data = s.recv(1024)
    if not data:
        note("commands", "EOF")
        break
    note("commands", data.decode())
    if not steps:
        continue
    step, _, text = steps.pop(0).partition(" ")
    if step == "reply":
        s.send(text.encode())
    elif step == "late":
        time.sleep(2)
        s.send(text.encode())
    elif step == "reply-fd":
        r, w = os.pipe()
        socket.send_fds(s, [text.encode()], [w])
        os.close(w)
        if os.fork() == 0:
            s.close()
            os.read(r, 1)  # end of file once the application's copy is closed
            note("fd-closed", "closed")
            os._exit(0)
        os.close(r)
    elif step == "hangup":
        s.close()
        note("commands", "EOF")
        break
    if steps and steps[0] == "leave":
        s.close()
        note("commands", "EOF")
        break
