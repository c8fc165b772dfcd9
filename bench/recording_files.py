"""Serves a directory of dashboard recordings to a page on another origin (the dashboard
replays a recording fetched by URL), quietly, on a thread of its own."""

import http.server
import socketserver
import threading


class _Files(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def log_message(self, *args):
        pass


def serve_directory(directory):
    """A running file server for `directory` on a free local port; `.server_address[1]` is
    its port, `.shutdown()` stops it."""
    files = socketserver.ThreadingTCPServer(("127.0.0.1", 0), lambda *a, **k: _Files(*a, directory=str(directory), **k))
    threading.Thread(target=files.serve_forever, daemon=True).start()
    return files
