#!/usr/bin/env python3
"""Reads one key of an INI settings file the way another program would: read_ini.py FILE SECTION KEY.
Prints the value, or exits with 1 when the section or key is missing."""
import configparser
import sys

path, section, key = sys.argv[1:4]
parser = configparser.ConfigParser(interpolation=None)
parser.optionxform = str
with open(path, encoding="utf-8") as f:
    parser.read_file(f)
if not parser.has_option(section, key):
    sys.exit(1)
sys.stdout.write(parser.get(section, key))
