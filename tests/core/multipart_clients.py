"""Encodes one form with two independent multipart encoders and writes what each would send.

Usage: multipart_clients.py DIR. DIR/manifest.json lists the fields as objects with "name",
"path" (the field's bytes) and "filename" (null for a plain field). For each client, writes
DIR/<client>.type (the Content-Type value) and DIR/<client>.body (the exact body):
  curl     curl -F against a listener on 127.0.0.1 that records the request it receives;
  urllib3  urllib3.encode_multipart_formdata.
"""

import json
import pathlib
import socket
import subprocess
import sys
import threading

import urllib3


def read_request(connection):
    """Returns (headers dict with lower-case names, body) of one HTTP request."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the request head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        headers[key.strip().lower().decode()] = value.strip().decode()
    length = int(headers["content-length"])
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the request body")
        body += chunk
    return headers, body[:length]


def curl_capture(fields):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    port = listener.getsockname()[1]
    captured = {}

    def serve():
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(30)
            captured["request"] = read_request(connection)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=serve)
    thread.start()
    arguments = []
    for field in fields:
        if field["filename"] is None:
            arguments += ["-F", f"{field['name']}=<{field['path']}"]
        else:
            arguments += ["-F", f"{field['name']}=@{field['path']};filename={field['filename']}"]
    subprocess.run(
        ["curl", "-sS", "--noproxy", "*", "--max-time", "30", "-H", "Expect:", "-o", "/dev/null",
         *arguments, f"http://127.0.0.1:{port}/upload"],
        check=True)
    thread.join()
    listener.close()
    headers, body = captured["request"]
    return headers["content-type"], body


def urllib3_encode(fields):
    encoded = []
    for field in fields:
        data = pathlib.Path(field["path"]).read_bytes()
        if field["filename"] is None:
            encoded.append((field["name"], data))
        else:
            encoded.append((field["name"], (field["filename"], data, "application/octet-stream")))
    body, content_type = urllib3.encode_multipart_formdata(encoded)
    return content_type, body


def main():
    folder = pathlib.Path(sys.argv[1])
    fields = json.loads((folder / "manifest.json").read_text())
    for client, encode in (("curl", curl_capture), ("urllib3", urllib3_encode)):
        content_type, body = encode(fields)
        (folder / f"{client}.type").write_text(content_type)
        (folder / f"{client}.body").write_bytes(body)


if __name__ == "__main__":
    main()
