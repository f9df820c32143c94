package main

import (
	"context"
	"sync/atomic"

	"golang.org/x/sys/unix"
	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/adapters/gonet"
	"gvisor.dev/gvisor/pkg/tcpip/header"
	"gvisor.dev/gvisor/pkg/tcpip/link/fdbased"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv4"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv6"
	"gvisor.dev/gvisor/pkg/tcpip/stack"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
	"gvisor.dev/gvisor/pkg/tcpip/transport/udp"
	"gvisor.dev/gvisor/pkg/waiter"

	"v2ray.com/core"
	"v2ray.com/core/common"
	"v2ray.com/core/common/buf"
	"v2ray.com/core/common/log"
	"v2ray.com/core/common/net"
	"v2ray.com/core/common/session"
	"v2ray.com/core/common/signal"
	"v2ray.com/core/common/task"
	"v2ray.com/core/features/policy"
	"v2ray.com/core/features/routing"
)

const nicID tcpip.NICID = 1

// tunDevice names the tun device behind fd and checks that it carries bare IP packets.
func tunDevice(fd int) (string, error) {
	ifr, err := unix.NewIfreq("")
	if err != nil {
		return "", err
	}
	if err := unix.IoctlIfreq(fd, unix.TUNGETIFF, ifr); err != nil {
		return "", newError("descriptor ", fd, " is not a tun device").Base(err)
	}
	flags := ifr.Uint16()
	if flags&unix.IFF_TUN == 0 || flags&unix.IFF_NO_PI == 0 {
		return "", newError("device ", ifr.Name(), " is not a tun device without packet information")
	}
	return ifr.Name(), nil
}

// tunInbound terminates every TCP and UDP flow arriving on the tun device in gVisor's network
// stack and hands it to the core's routing as a connection of the inbound's tag, so that
// routing rules naming the tag apply as they do to any other inbound.
type tunInbound struct {
	settings   tunSettings
	stack      *stack.Stack
	dispatcher routing.Dispatcher
	policy     policy.Session
	ctx        context.Context
	cancel     context.CancelFunc
	closed     atomic.Bool
}

func startTun(v *core.Instance, t tunSettings, fd int) (*tunInbound, error) {
	ep, err := fdbased.New(&fdbased.Options{FDs: []int{fd}, MTU: t.mtu})
	if err != nil {
		return nil, newError("cannot use the tun descriptor").Base(err)
	}
	s := stack.New(stack.Options{
		NetworkProtocols:   []stack.NetworkProtocolFactory{ipv4.NewProtocol, ipv6.NewProtocol},
		TransportProtocols: []stack.TransportProtocolFactory{tcp.NewProtocol, udp.NewProtocol},
	})
	if e := s.CreateNIC(nicID, ep); e != nil {
		s.Destroy()
		return nil, newError("cannot attach the tun device: ", e.String())
	}
	// Every destination is accepted as local: the stack stands in for the whole network.
	if e := s.SetPromiscuousMode(nicID, true); e != nil {
		s.Destroy()
		return nil, newError("cannot accept every destination: ", e.String())
	}
	if e := s.SetSpoofing(nicID, true); e != nil {
		s.Destroy()
		return nil, newError("cannot answer from every destination: ", e.String())
	}
	s.SetRouteTable([]tcpip.Route{
		{Destination: header.IPv4EmptySubnet, NIC: nicID},
		{Destination: header.IPv6EmptySubnet, NIC: nicID},
	})

	in := &tunInbound{
		settings:   t,
		stack:      s,
		dispatcher: v.GetFeature(routing.DispatcherType()).(routing.Dispatcher),
		policy:     v.GetFeature(policy.ManagerType()).(policy.Manager).ForLevel(0),
	}
	in.ctx, in.cancel = context.WithCancel(context.Background())

	tcpForwarder := tcp.NewForwarder(s, 0, 1024, func(r *tcp.ForwarderRequest) {
		id := r.ID()
		var wq waiter.Queue
		ep, e := r.CreateEndpoint(&wq)
		if e != nil {
			r.Complete(true)
			return
		}
		r.Complete(false)
		ep.SocketOptions().SetKeepAlive(true)
		conn := gonet.NewTCPConn(&wq, ep)
		go in.relay(conn, net.TCPDestination(address(id.LocalAddress), net.Port(id.LocalPort)),
			net.TCPDestination(address(id.RemoteAddress), net.Port(id.RemotePort)))
	})
	s.SetTransportProtocolHandler(tcp.ProtocolNumber, tcpForwarder.HandlePacket)

	udpForwarder := udp.NewForwarder(s, func(r *udp.ForwarderRequest) {
		id := r.ID()
		var wq waiter.Queue
		ep, e := r.CreateEndpoint(&wq)
		if e != nil {
			return
		}
		conn := gonet.NewUDPConn(s, &wq, ep)
		go in.relay(conn, net.UDPDestination(address(id.LocalAddress), net.Port(id.LocalPort)),
			net.UDPDestination(address(id.RemoteAddress), net.Port(id.RemotePort)))
	})
	s.SetTransportProtocolHandler(udp.ProtocolNumber, udpForwarder.HandlePacket)
	return in, nil
}

// In this gVisor an address is its bytes held in a string.
func address(a tcpip.Address) net.Address { return net.IPAddress([]byte(a)) }

func (in *tunInbound) Close() {
	if in.closed.Swap(true) {
		return
	}
	in.cancel()
	in.stack.Close()
}

// relay carries one flow between the stack and the core's routing, with the idle timeouts of
// the core's default policy.
func (in *tunInbound) relay(conn net.Conn, dest, src net.Destination) {
	defer conn.Close()
	ctx, cancel := context.WithCancel(in.ctx)
	defer cancel()
	ctx = session.ContextWithID(ctx, session.NewID())
	ctx = session.ContextWithInbound(ctx, &session.Inbound{Source: src, Tag: in.settings.tag})
	if in.settings.sniffing {
		ctx = session.ContextWithContent(ctx, &session.Content{SniffingRequest: session.SniffingRequest{
			Enabled:                        true,
			OverrideDestinationForProtocol: in.settings.override,
		}})
	}
	ctx = log.ContextWithAccessMessage(ctx, &log.AccessMessage{From: src, To: dest, Status: log.AccessAccepted})
	ctx = policy.ContextWithBufferPolicy(ctx, in.policy.Buffer)
	timer := signal.CancelAfterInactivity(ctx, cancel, in.policy.Timeouts.ConnectionIdle)

	link, err := in.dispatcher.Dispatch(ctx, dest)
	if err != nil {
		newError("cannot dispatch a flow to ", dest).Base(err).WriteToLog(session.ExportIDToError(ctx))
		return
	}

	request := func() error {
		defer timer.SetTimeout(in.policy.Timeouts.DownlinkOnly)
		var reader buf.Reader
		if dest.Network == net.Network_UDP {
			reader = buf.NewPacketReader(conn)
		} else {
			reader = buf.NewReader(conn)
		}
		return buf.Copy(reader, link.Writer, buf.UpdateActivity(timer))
	}
	response := func() error {
		defer timer.SetTimeout(in.policy.Timeouts.UplinkOnly)
		var writer buf.Writer
		if dest.Network == net.Network_UDP {
			// One datagram per buffer.
			writer = &buf.SequentialWriter{Writer: conn}
		} else {
			writer = buf.NewWriter(conn)
		}
		err := buf.Copy(link.Reader, writer, buf.UpdateActivity(timer))
		if tc, ok := conn.(*gonet.TCPConn); ok && err == nil {
			tc.CloseWrite()
		}
		return err
	}
	if err := task.Run(ctx, task.OnSuccess(request, task.Close(link.Writer)), response); err != nil {
		common.Interrupt(link.Reader)
		common.Interrupt(link.Writer)
		newError("flow to ", dest, " ends").Base(err).AtDebug().WriteToLog(session.ExportIDToError(ctx))
	}
}
