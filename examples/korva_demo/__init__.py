"""The korva demo service: a small FastAPI application on the native provider.

`korva_demo.database` finds (or starts) a local PostgreSQL server, `korva_demo.app` is the
service, `korva_demo.server` runs it under uvicorn in a child process, and
`korva_demo.walkthrough` drives it with httpx the way a client would.
"""
