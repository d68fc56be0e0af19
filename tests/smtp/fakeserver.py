"""A scripted SMTP server for the faults a real server will not produce: stalls, dropped
connections, replies cut at odd places, replies that never end. It binds a port of its own choosing
(port 0), so files running side by side never meet."""

import socket
import threading
import time

CLOSE = "close"
STALL = "stall"


class Flood:
    """A reply that never ends: head, then piece after piece for as long as the client reads, until
    it hangs up. sent counts the bytes the client took in."""

    def __init__(self, piece, head=b""):
        self.piece, self.head, self.sent = piece, head, 0

    def __call__(self, conn, stop):
        data = self.head or self.piece
        while not stop.is_set():
            try:
                n = conn.send(data)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sent += n
            data = data[n:] or self.piece


class FakeServer:
    """Speaks SMTP from a script: answer(command) gives the reply as a list of byte pieces, each
    written separately with a pause between (so the client reads them apart), or CLOSE or STALL, or
    a Flood (the connection closes when it ends). Records every command line, the message data it
    was given and every byte it received (after STARTTLS: as decrypted). With tls (a server-side
    SSLContext) every STARTTLS the script answers is followed by the handshake."""

    def __init__(self, greeting, answer, tls=None):
        self.greeting, self.answer, self.tls = greeting, answer, tls
        self.commands, self.data, self.connections, self.received = [], b"", 0, b""
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self, conn, pieces):
        if callable(pieces):
            pieces(conn, self.stop)
            return CLOSE
        if pieces in (CLOSE, STALL):
            return pieces
        try:
            for piece in pieces:
                conn.sendall(piece)
                time.sleep(0.05)
        except OSError:  # the client hung up in the middle, as it may with a reply it refuses
            return CLOSE
        return None

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            try:
                self.serve(conn)
            finally:
                conn.close()

    def starttls(self, conn):
        conn.settimeout(10)
        conn = self.tls.wrap_socket(conn, server_side=True)
        conn.settimeout(0.2)
        return conn

    def serve(self, conn):
        conn.settimeout(0.2)
        if self.write(conn, self.greeting) == CLOSE:
            return
        buf, in_data = b"", False
        while not self.stop.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk
            buf += chunk
            while True:
                if in_data:
                    end = buf.find(b"\r\n.\r\n")
                    if end < 0:
                        break
                    self.data, buf, in_data = buf[:end + 5], buf[end + 5:], False
                    line = "<end of data>"
                else:
                    end = buf.find(b"\r\n")
                    if end < 0:
                        break
                    line, buf = buf[:end].decode("latin-1"), buf[end + 2:]
                self.commands.append(line)
                what = self.write(conn, self.answer(line))
                if what == CLOSE:
                    return
                if what == STALL:
                    while not self.stop.is_set():
                        time.sleep(0.05)
                    return
                if line.upper() == "DATA":
                    in_data = True
                if line.upper() == "STARTTLS" and self.tls and what is None:
                    try:
                        conn = self.starttls(conn)
                    except OSError:
                        return
                    buf = b""

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()
