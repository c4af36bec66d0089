// A mux server for tests, on Debian's Go smux and yamux libraries: it prints its loopback port,
// then for every connection reads the carrier header (version 0; protocol 0 smux, 1 yamux), runs
// the library's server session, and answers each stream: the stream request (flags u16, SOCKS
// address), then the ok status byte, "to <host>:<port>: " and every byte the stream brings,
// echoed, until the client ends its side. Stops when stdin closes.
package main

import (
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

func readAddr(r io.Reader) (string, error) {
	var t [1]byte
	if _, err := io.ReadFull(r, t[:]); err != nil {
		return "", err
	}
	var host string
	switch t[0] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = "[" + net.IP(b).String() + "]"
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return "", err
		}
		b := make([]byte, n[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("bad address type %d", t[0])
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return "", err
	}
	return host + ":" + strconv.Itoa(int(binary.BigEndian.Uint16(p[:]))), nil
}

func serveStream(s net.Conn) {
	defer s.Close()
	var flags [2]byte
	if _, err := io.ReadFull(s, flags[:]); err != nil {
		return
	}
	dest, err := readAddr(s)
	if err != nil {
		return
	}
	if _, err := s.Write(append([]byte{0}, []byte("to "+dest+": ")...)); err != nil {
		return
	}
	io.Copy(s, s)
}

func serve(c net.Conn) {
	defer c.Close()
	var head [2]byte
	if _, err := io.ReadFull(c, head[:]); err != nil || head[0] != 0 {
		return
	}
	switch head[1] {
	case 0:
		cfg := smux.DefaultConfig()
		cfg.Version = 1
		cfg.KeepAliveDisabled = true
		sess, err := smux.Server(c, cfg)
		if err != nil {
			return
		}
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go serveStream(s)
		}
	case 1:
		sess, err := yamux.Server(c, yamux.DefaultConfig())
		if err != nil {
			return
		}
		for {
			s, err := sess.Accept()
			if err != nil {
				return
			}
			go serveStream(s)
		}
	}
}

func main() {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		os.Exit(1)
	}
	fmt.Println(l.Addr().(*net.TCPAddr).Port)
	go func() {
		for {
			c, err := l.Accept()
			if err != nil {
				return
			}
			go serve(c)
		}
	}()
	io.Copy(io.Discard, os.Stdin)
}
