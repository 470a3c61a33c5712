"""Headless Chromium driven through chromedriver's WebDriver HTTP API: the
few commands the page's browser tests need, with the flags this machine's
closed network wants (no background connections) and --no-sandbox only for
root, which Chromium refuses to run as without it."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_browser():
    for tool, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if not shutil.which(tool):
            raise Failure(f"{tool} is missing: install Debian's {package} (tools/setup.sh does)")


class WebDriver:
    """A chromedriver process and one browser session; close() ends both."""

    def __init__(self, log_path, window="1280,1150"):
        require_browser()
        self.port = free_port()
        self.proc = subprocess.Popen(["chromedriver", f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=open(log_path, "w"))
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.profile = tempfile.mkdtemp(prefix="groundstation-chromium-")
        for _ in range(300):
            try:
                if self.call("GET", "/status", timeout=2).get("ready"):
                    break
            except OSError:
                pass
            time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={self.profile}",
                f"--window-size={window}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses root without it; users run it sandboxed
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": shutil.which("chromium"), "args": args}}}}
        self.session = self.call("POST", "/session", caps, timeout=120)["sessionId"]

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise Failure(f"chromedriver: {method} {path}: {e.code} {e.read().decode(errors='replace')[:400]}")

    def cmd(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def open(self, url):
        self.cmd("POST", "/url", {"url": url})

    def script(self, source):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": []})

    def screenshot(self):
        return self.cmd("GET", "/screenshot")

    def close(self):
        try:
            if self.session:
                self.cmd("DELETE", "")
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=30)
            shutil.rmtree(self.profile, ignore_errors=True)


def page_address(station, err, timeout_s):
    """The address the ground station `station` prints on its standard error
    (the open file `err`) once it serves, waiting at most `timeout_s`; a
    Failure with what it printed when it ends or says none."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        err.seek(0)
        text = err.read()
        at = text.find("live page on http://")
        if at >= 0 and "\n" in text[at:]:
            return text[at + len("live page on "):].split()[0]
        if station.poll() is not None:
            break
        time.sleep(0.1)
    err.seek(0)
    raise Failure(f"groundstation printed no page address: {err.read().strip()}")
