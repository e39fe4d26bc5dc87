"""Keycloak integration."""
