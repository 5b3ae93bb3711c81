"""Loopback SMTP submission peer for the e-mail tests.

Runs with Debian's python3-aiosmtpd:
    /usr/bin/python3 smtp_peer.py --cert C --key K --user U --password P --out DIR

Listens on 127.0.0.1 twice: TLS from the start on one port, plain with
STARTTLS required on the other. AUTH (PLAIN or LOGIN) is required, after
TLS, and checked against the one account. Every message is stored in DIR
as N.json: the envelope, the decoded subject, the header names, the
content type and the decoded body, and the raw text. Prints one JSON line
{"implicit_port": n, "starttls_port": m} once both listen, then serves
until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Store:
    def __init__(self, out):
        self.out = out
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_content() if not msg.is_multipart() else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "subject": str(msg["subject"]) if msg["subject"] is not None else None,
            "from": str(msg["from"]),
            "to": str(msg["to"]),
            "header_names": [k for k in msg.keys()],
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "transfer_encoding": msg.get("Content-Transfer-Encoding"),
            "body": body,
            "raw": raw.decode("utf-8", "replace"),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        }
        with self.lock:
            self.count += 1
            path = os.path.join(self.out, "%04d.json" % self.count)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(path + ".tmp", path)
        return "250 OK stored"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == a.user.encode() and auth_data.password == a.password.encode()
        return AuthResult(success=ok, handled=False, message=None if ok else "535 5.7.8 Authentication credentials invalid")

    def context():
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        return ctx

    store = Store(a.out)
    common = dict(authenticator=authenticator, auth_required=True)
    # The implicit port is TLS before the first word, which aiosmtpd's own
    # TLS-before-AUTH check does not see.
    implicit = Controller(store, hostname="127.0.0.1", port=free_port(), ssl_context=context(),
                          server_hostname="127.0.0.1", auth_require_tls=False, **common)
    starttls = Controller(store, hostname="127.0.0.1", port=free_port(), tls_context=context(),
                          require_starttls=True, auth_require_tls=True, **common)
    implicit.start()
    starttls.start()
    print(json.dumps({"implicit_port": implicit.port, "starttls_port": starttls.port}), flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    implicit.stop()
    starttls.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
