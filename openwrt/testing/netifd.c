// Stand-in for netifd in openwrt/real_openwrt.sh: one interface, "wan",
// on OpenWrt's real ubusd, with netifd's object names, methods and
// notifications, and no network behind them.
//
//   network.interface          notifies "interface.update" (up, and every
//                              change while up) and "interface.down", with
//                              {"interface": NAME} and the status below,
//                              as netifd does for every interface
//   network.interface.wan      status; up; down; renew {"gateway": G}: a
//                              DHCP renewal, G the lease's gateway
//                              (unchanged when G is missing); notifies as
//                              above
// Up and down are also broadcast as the event "network.interface"
// {"action": "ifup"|"ifdown", "interface": "wan"}, as netifd does.
//
// procd subscribes to network.interface for an instance started with
// `procd_set_param watch network.interface` (the network init script does
// so), and hands each notification to its triggers by name.
//
// Built against libubox and libubus by real_openwrt.sh; not part of the
// package.
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

static struct ubus_context *ctx;
static struct blob_buf b;
static bool up;
static char gateway[64] = "198.51.100.1";

static void addStatus(void) {
  blobmsg_add_u8(&b, "up", up);
  blobmsg_add_u8(&b, "pending", false);
  blobmsg_add_u8(&b, "available", true);
  blobmsg_add_string(&b, "proto", "dhcp");
  blobmsg_add_string(&b, "device", "eth1");
  if (!up) return;
  blobmsg_add_string(&b, "l3_device", "eth1");
  void *a = blobmsg_open_array(&b, "ipv4-address");
  void *t = blobmsg_open_table(&b, NULL);
  blobmsg_add_string(&b, "address", "198.51.100.2");
  blobmsg_add_u32(&b, "mask", 24);
  blobmsg_close_table(&b, t);
  blobmsg_close_array(&b, a);
  a = blobmsg_open_array(&b, "route");
  t = blobmsg_open_table(&b, NULL);
  blobmsg_add_string(&b, "target", "0.0.0.0");
  blobmsg_add_u32(&b, "mask", 0);
  blobmsg_add_string(&b, "nexthop", gateway);
  blobmsg_add_string(&b, "source", "198.51.100.2/32");
  blobmsg_close_table(&b, t);
  blobmsg_close_array(&b, a);
  a = blobmsg_open_array(&b, "dns-server");
  blobmsg_add_string(&b, NULL, gateway);
  blobmsg_close_array(&b, a);
}

static int status(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                  const char *method, struct blob_attr *msg) {
  (void)obj, (void)method, (void)msg;
  blob_buf_init(&b, 0);
  addStatus();
  return ubus_send_reply(c, req, b.head);
}

static struct ubus_object iface_object;
static struct ubus_object wan_object;

// What netifd's interface_queue_event does: the broadcast on up and down,
// then the notification to the subscribers of both objects.
static void announce(bool changed_up) {
  if (changed_up) {
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "action", up ? "ifup" : "ifdown");
    blobmsg_add_string(&b, "interface", "wan");
    ubus_send_event(ctx, "network.interface", b.head);
  }
  const char *event = up ? "interface.update" : "interface.down";
  blob_buf_init(&b, 0);
  blobmsg_add_string(&b, "interface", "wan");
  addStatus();
  ubus_notify(ctx, &iface_object, event, b.head, -1);
  ubus_notify(ctx, &wan_object, event, b.head, -1);
  fprintf(stderr, "netifd: %s wan gateway %s\n", event, gateway);
}

static int ifup(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                const char *method, struct blob_attr *msg) {
  (void)c, (void)obj, (void)req, (void)method, (void)msg;
  bool was = up;
  up = true;
  announce(!was);
  return 0;
}

static int ifdown(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                  const char *method, struct blob_attr *msg) {
  (void)c, (void)obj, (void)req, (void)method, (void)msg;
  if (!up) return 0;
  up = false;
  announce(true);
  return 0;
}

enum { RENEW_GATEWAY, RENEW_MAX };
static const struct blobmsg_policy renew_policy[RENEW_MAX] = {
    [RENEW_GATEWAY] = {.name = "gateway", .type = BLOBMSG_TYPE_STRING},
};

static int renew(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
                 const char *method, struct blob_attr *msg) {
  (void)c, (void)obj, (void)req, (void)method;
  struct blob_attr *tb[RENEW_MAX];
  blobmsg_parse(renew_policy, RENEW_MAX, tb, blob_data(msg), blob_len(msg));
  if (tb[RENEW_GATEWAY]) snprintf(gateway, sizeof(gateway), "%s", blobmsg_get_string(tb[RENEW_GATEWAY]));
  if (up) announce(false);
  return 0;
}

static const struct ubus_method iface_methods[] = {};
static struct ubus_object_type iface_type = UBUS_OBJECT_TYPE("netifd", iface_methods);
static struct ubus_object iface_object = {
    .name = "network.interface", .type = &iface_type, .methods = iface_methods, .n_methods = 0};

static const struct ubus_method wan_methods[] = {
    UBUS_METHOD_NOARG("status", status),
    UBUS_METHOD_NOARG("up", ifup),
    UBUS_METHOD_NOARG("down", ifdown),
    UBUS_METHOD("renew", renew, renew_policy),
};
static struct ubus_object_type wan_type = UBUS_OBJECT_TYPE("netifd_iface", wan_methods);
static struct ubus_object wan_object = {.name = "network.interface.wan",
                                        .type = &wan_type,
                                        .methods = wan_methods,
                                        .n_methods = ARRAY_SIZE(wan_methods)};

int main(void) {
  uloop_init();
  ctx = ubus_connect(NULL);
  if (!ctx) {
    fprintf(stderr, "netifd: cannot connect to ubus\n");
    return 1;
  }
  ubus_add_uloop(ctx);
  if (ubus_add_object(ctx, &iface_object) || ubus_add_object(ctx, &wan_object)) {
    fprintf(stderr, "netifd: cannot add objects\n");
    return 1;
  }
  uloop_run();
  ubus_free(ctx);
  uloop_done();
  return 0;
}
