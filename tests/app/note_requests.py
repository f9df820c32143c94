# note_requests.py PORT_FILE REQUESTS_FILE
# A loopback HTTP server that notes the path of every request it gets, one a line, and answers
# with a page that would quit the application through the bridge if it were ever shown there.
# Writes its port to PORT_FILE once it listens.
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        body = (b"<script>window.webkit.messageHandlers.kv.postMessage("
                b"JSON.stringify({cmd: 'quit'}))</script>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".part", "w", encoding="utf-8") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
