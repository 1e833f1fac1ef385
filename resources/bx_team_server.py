#!/usr/bin/env python3
"""Placeholder team server shipped with the demo UI; the host only copies it to the data folder."""

if __name__ == "__main__":
    print("bx_team_server: placeholder")
