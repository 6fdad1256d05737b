"""The HTTPS server of the test peers (recording server, account and storage peers), and its plain
HTTP form."""
import ssl
from http.server import ThreadingHTTPServer


class TlsServer(ThreadingHTTPServer):
    """Each connection's TLS handshake runs on that connection's own thread, as with any
    server that serves clients at once: done in the accepting loop, one slow handshake (a busy
    machine, a client that connects and waits) would hold every later client's before it, and
    their connect time-outs would run out on a healthy server."""
    daemon_threads = True
    # Several clients at once each open connections of their own; none is dropped from the queue.
    request_queue_size = 64

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (OSError, ValueError):
            return  # a client that gives up on the handshake concerns only its own connection
        super().finish_request(request, client_address)


def listen(handler, cert, key):
    """A server on a free loopback port; its handshakes wait for each connection's thread."""
    server = TlsServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


class PlainServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def listen_plain(handler):
    """The same server speaking plain HTTP on a free loopback port."""
    return PlainServer(("127.0.0.1", 0), handler)
