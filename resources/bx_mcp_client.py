#!/usr/bin/env python3
"""Placeholder MCP client shipped with the demo UI; the host only copies it to the data folder."""

if __name__ == "__main__":
    print("bx_mcp_client: placeholder")
