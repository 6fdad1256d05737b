"""A whole simulated aircraft on one link, for devsim.py --handlers aircraft.

It puts together the modules an aircraft answers with: the general command set of every module
(devsim_general), the flight controller (devsim_fc), the remote-controller set (devsim_rc), the
video processor (devsim_identify), the battery (devsim_battery), and, for the modules named
upgradable, the V1 upgrade dialogue of devsim_upgrade; the general-file-transfer receiver of
devsim_ftreceiver is there for a module a test makes a receiver. Load it alone: it loads the
others itself and keeps the general set as the answer of every module that is not upgradable
(devsim_upgrade on its own would answer every module's version and status).

By default the aircraft does only what identification and the protocol require: it answers the
version, status, serial, package and product questions of the identifiers from its facts, echoes
pings of either frame version (the V3 keep-alive ping of the image-link processor (8, 1)
included), takes the date and time (0x4A) and other settings with return code 0 and records them,
and answers the battery query of (11, 0). Richer behaviour is asked for:

    {"cmd": "aircraft", "name": "tav", "serial": "AB123", "version": 0x01020304,
     "upgradable": [[3, 6]], "battery": 80}        -> {"aircraft": {...}}

    name        the product name the identifier reads from (31, 0) ("tav"); the hardware id becomes
                "<name> <kind> 01"
    kind        the device kind word of the hardware id ("uav"; "rc" makes a remote controller)
    serial      the aircraft serial of the product information of (8, 1) ("AB123")
    version     application version word of (31, 0) and of every upgradable module before its
                upgrade (0x01020304)
    new_version the version word an upgradable module runs after a verified image and a reboot
                (0x01020305)
    upgradable  modules that take firmware over the V1 dialogue (none): each answers the upgrade
                commands (0x07-0x0B, 0x0C, 0x01, 0x41, 0x4F) as devsim_upgrade does, with the
                facts of its "upgrade" command; its reboot takes the whole aircraft off the line
                and back on a new terminal ("back" event), as a real aircraft's reboot does
    battery     the state of charge of (11, 0) (80)

Faults are the simulator's own (rules with "fault", "reply": null), those of the component
handlers ("fail_XX", "silent_XX", "vanish_at", "back_ms": -1 for no return after a reboot) and:

    {"cmd": "aircraft_silence", "on": true}     the whole aircraft stops answering (still reads)
"""

import devsim
import devsim_general  # noqa: F401  (registers the general set)

_GENERAL = {k: v for k, v in devsim.HANDLERS.items() if k[0] == 0x00}

import devsim_battery  # noqa: E402
import devsim_fc  # noqa: E402,F401
import devsim_ftreceiver  # noqa: E402,F401
import devsim_identify  # noqa: E402,F401
import devsim_rc  # noqa: E402,F401
import devsim_upgrade  # noqa: E402

# devsim_upgrade answers its commands for every module; here only the upgradable ones get it.
for _key in [k for k in devsim.HANDLERS if k[0] == 0x00 and k[2] is None]:
    if _key in _GENERAL:
        devsim.HANDLERS[_key] = _GENERAL[_key]
    elif _key[1] in devsim_upgrade.ANSWERS:
        del devsim.HANDLERS[_key]

IDENTITY = {
    "name": "tav",
    "kind": "uav",
    "serial": "AB123",
    "version": 0x01020304,
    "new_version": 0x01020305,
    "upgradable": [],
    "battery": 80,
}


def _apply():
    general = devsim_general.facts
    general((31, 0))["hardware_id"] = ("%s %s 01" % (IDENTITY["name"], IDENTITY["kind"]))[:16]
    general((31, 0))["app"] = int(IDENTITY["version"])
    serial = IDENTITY["serial"].encode("ascii")
    general((8, 1))["product_info"] = ("%02x00" % len(serial)) + serial.hex()
    devsim_battery.facts((11, 0))["soc"] = int(IDENTITY["battery"])
    for module in IDENTITY["upgradable"]:
        key = tuple(module)
        facts = devsim_upgrade.MODULES(key)
        facts.setdefault("_aircraft", False)
        if not facts["_aircraft"]:
            facts["app"] = int(IDENTITY["version"])
            facts["new_app"] = int(IDENTITY["new_version"])
            facts["hardware_id"] = "SIM-%02X%02X" % key
            # The whole enter-upgrade answer: V1 data, and the tar of several files.
            facts["upgrade_mode"] = "0104"
            facts["_aircraft"] = True
        for cmd_id, fn in devsim_upgrade.ANSWERS.items():
            devsim.handler(0x00, cmd_id, list(key))(fn)


_apply()


@devsim.control("aircraft")
def configure(sim, cmd, out):
    for k, v in cmd.items():
        if k in IDENTITY:
            IDENTITY[k] = v
    _apply()
    out["aircraft"] = dict(IDENTITY)


_SILENCE = {"rule": None}


@devsim.control("aircraft_silence")
def silence(sim, cmd, out):
    on = bool(cmd.get("on", True))
    if on and _SILENCE["rule"] is None:
        # Before every other rule: a silent aircraft answers nothing but a test's barriers.
        barrier = {"n": 0, "match": {"cmd_set": devsim.BARRIER_SET}, "times": None, "reply": {},
                   "fault": "none", "delay_ms": 0, "extra": []}
        mute = {"n": 0, "match": {}, "times": None, "reply": None, "fault": "none", "delay_ms": 0,
                "extra": []}
        sim.rules[:0] = [barrier, mute]
        _SILENCE["rule"] = (barrier, mute)
    elif not on and _SILENCE["rule"] is not None:
        sim.rules = [r for r in sim.rules if not any(r is x for x in _SILENCE["rule"])]
        _SILENCE["rule"] = None
    out["silent"] = _SILENCE["rule"] is not None
