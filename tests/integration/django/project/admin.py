"""The project's admin: Django's site, and a site of the project's own with a logout of its own,
each listing the project's accounts."""

from django.contrib import admin
from django.contrib.auth.admin import UserAdmin

from .models import Member


class StaffSite(admin.AdminSite):
    def logout(self, request, extra_context=None):
        return super().logout(request, {"site_header": "Staff", **(extra_context or {})})


staff_site = StaffSite(name="staff")

admin.site.register(Member, UserAdmin)
staff_site.register(Member, UserAdmin)
